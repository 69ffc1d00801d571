#include "ContentView.hpp"

#include "AppShell.hpp"
#include "Dialogs.hpp"
#include "ServerModel.hpp"
#include "WebAccess.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// The platform's "secondary" text colour has no Qt role; halfway between text and background
// reads as secondary in light and dark palettes alike.
void makeSecondary(QWidget* widget) {
    QPalette palette = widget->palette();
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    const QColor secondary = QColor::fromRgbF((text.redF() * 3 + window.redF() * 2) / 5,
                                              (text.greenF() * 3 + window.greenF() * 2) / 5,
                                              (text.blueF() * 3 + window.blueF() * 2) / 5);
    palette.setColor(QPalette::WindowText, secondary);
    palette.setColor(QPalette::Text, secondary);
    widget->setPalette(palette);
}

// Every label shows text as plain text: paths, device and file names come from the disk or the
// phone, and must never be read as markup or turn into links.
QLabel* plainLabel(const QString& text, QWidget* parent, const char* name = nullptr) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (name) label->setObjectName(QLatin1String(name));
    return label;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent, const char* name = nullptr) {
    QLabel* label = plainLabel(text, parent, name);
    makeSecondary(label);
    return label;
}

void makeSelectable(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
}

// `text` may mark its Alt shortcut with "&"; screen readers get the text without it, or
// `accessible` when given.
QPushButton* button(const QString& text, QWidget* parent, const char* name,
                    const QString& accessible = {}) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    QString spoken = accessible;
    if (spoken.isEmpty()) spoken = QString(text).remove(u'&');
    b->setAccessibleName(spoken);
    return b;
}

QPushButton* linkButton(const QString& text, QWidget* parent, const char* name,
                        const QString& accessible = {}) {
    QPushButton* b = button(text, parent, name, accessible);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 0 2px; color: palette(link); }"
                       "QPushButton:hover { text-decoration: underline; }"));
    return b;
}

QFont monospaced(qreal scale) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(QApplication::font().pointSizeF() * scale);
    return font;
}

QHBoxLayout* row(QWidget* parent, int spacing) {
    auto* layout = new QHBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QVBoxLayout* column(QWidget* parent, int spacing) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QVBoxLayout* column(int spacing) {
    return column(nullptr, spacing);
}

// The log's time column: "HH:mm:ss" in local time, monospaced and secondary.
class TimeDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QString displayText(const QVariant& value, const QLocale&) const override {
        return value.toDateTime().toLocalTime().toString(QStringLiteral("HH:mm:ss"));
    }

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->font = monospaced(1.0);
        option->fontMetrics = QFontMetrics(option->font);
        const QColor text = option->palette.color(QPalette::Text);
        const QColor base = option->palette.color(QPalette::Base);
        option->palette.setColor(QPalette::Text,
                                 QColor::fromRgbF((text.redF() * 3 + base.redF() * 2) / 5,
                                                  (text.greenF() * 3 + base.greenF() * 2) / 5,
                                                  (text.blueF() * 3 + base.blueF() * 2) / 5));
    }
};

// The transfers' progress column: a bar while in flight, the outcome's word after.
class ProgressDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        if (index.data(TransfersModel::stateRole).toInt() !=
            static_cast<int>(TransferRow::State::inFlight)) {
            return QStyledItemDelegate::paint(painter, option, index);
        }
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(2, 3, -2, -3);
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = index.data(TransfersModel::percentRole).toInt();
        bar.text = index.data().toString();
        bar.textVisible = true;
        bar.state = option.state | QStyle::State_Horizontal;
        bar.palette = option.palette;
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
    }
};

// The log list with Ctrl+C copying the selected lines as "time  text".
class LogView final : public QTreeView {
  public:
    explicit LogView(QWidget* parent) : QTreeView(parent) {}

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event != QKeySequence::Copy) return QTreeView::keyPressEvent(event);
        QModelIndexList rows = selectionModel()->selectedRows(LogModel::timeColumn);
        std::sort(rows.begin(), rows.end());
        QStringList lines;
        for (const QModelIndex& index : rows) {
            const QModelIndex text = index.siblingAtColumn(LogModel::textColumn);
            lines << index.data().toDateTime().toLocalTime().toString(QStringLiteral("HH:mm:ss")) +
                         QStringLiteral("  ") + text.data().toString();
        }
        if (!lines.isEmpty()) QApplication::clipboard()->setText(lines.join(u'\n'));
    }
};

}  // namespace

// --- ElidedLabel ---

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Take whatever width the row leaves; the text adapts instead of widening the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    fullText_ = text;
    setToolTip(visibleControls(text));
    refit();
}

QSize ElidedLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("M…M")),
            QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refit();
}

void ElidedLabel::refit() {
    const QString shown =
        fontMetrics().elidedText(fullText_, Qt::ElideMiddle, contentsRect().width());
    if (shown != text()) setText(shown);
}

// --- ContentView ---

ContentView::ContentView(ServerModel& model, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), model_(model), dialogs_(dialogs) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    layout->addWidget(makeFolderRow());
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    layout->addWidget(makeStoppedPanel());
    layout->addWidget(makeRunningPanel());

    errorLabel_ = plainLabel({}, this, "errorLabel");
    errorLabel_->setWordWrap(true);
    QPalette red = errorLabel_->palette();
    red.setColor(QPalette::WindowText, QColor(0xd0, 0x21, 0x1c));
    errorLabel_->setPalette(red);
    makeSelectable(errorLabel_);
    layout->addWidget(errorLabel_);

    // The transfers sit beside the log: a row per transfer, next to the lines about it.
    auto* lists = new QSplitter(Qt::Horizontal, this);
    lists->setObjectName(QStringLiteral("listsSplitter"));
    lists->setChildrenCollapsible(false);
    lists->addWidget(makeActivity());
    lists->addWidget(makeTransfers());
    lists->setStretchFactor(0, 1);
    lists->setStretchFactor(1, 1);
    layout->addWidget(lists, 1);
    layout->addWidget(makeOptions());

    pauseTimer_ = new QTimer(this);
    pauseTimer_->setInterval(1000);
    connect(pauseTimer_, &QTimer::timeout, this, &ContentView::showPause);

    connect(&model_, &ServerModel::folderChanged, this, &ContentView::showFolder);
    connect(&model_, &ServerModel::folderChanged, this, &ContentView::showUploads);
    connect(&model_, &ServerModel::runningChanged, this, &ContentView::showRunning);
    connect(&model_, &ServerModel::codeChanged, this, &ContentView::showCode);
    connect(&model_, &ServerModel::addressesChanged, this, &ContentView::showAddresses);
    connect(&model_, &ServerModel::portTextChanged, this, &ContentView::showPortText);
    connect(&model_, &ServerModel::pairedCountChanged, this, &ContentView::showPaired);
    connect(&model_, &ServerModel::errorChanged, this, &ContentView::showError);
    connect(&model_, &ServerModel::uploadsOnChanged, this, &ContentView::showUploads);
    connect(&model_, &ServerModel::phonesChanged, this, &ContentView::showPhones);
    connect(&model_, &ServerModel::pairingPauseChanged, this, &ContentView::showPause);

    showFolder();
    showRunning();
    showCode();
    showAddresses();
    showPortText();
    showPaired();
    showError();
    showUploads();
    showPhones();
    showPause();
}

QString ContentView::pauseText(int secondsLeft) {
    return QStringLiteral("Pairing paused after five wrong codes \u2014 try again in %1:%2")
        .arg(secondsLeft / 60)
        .arg(secondsLeft % 60, 2, 10, QChar(u'0'));
}

QString ContentView::groupedCode(const QString& code) {
    if (code.size() != 6) return code;
    return code.left(3) + u' ' + code.mid(3);
}

QString ContentView::addressLine(const QString& address, const QString& portText) {
    return address + u':' + portText;
}

QString ContentView::pairedText(int count) {
    if (count == 0) return QStringLiteral("No phones paired yet");
    return QString::number(count) +
           (count == 1 ? QStringLiteral(" phone") : QStringLiteral(" phones")) +
           QStringLiteral(" paired");
}

QWidget* ContentView::makeFolderRow() {
    auto* folderRow = new QWidget(this);
    folderRow->setObjectName(QStringLiteral("folderRow"));
    QHBoxLayout* layout = row(folderRow, 8);
    layout->addWidget(secondaryLabel(QStringLiteral("Shared folder"), folderRow));
    folderPath_ = new ElidedLabel(folderRow);
    folderPath_->setObjectName(QStringLiteral("folderPath"));
    makeSelectable(folderPath_);
    layout->addWidget(folderPath_, 1);
    QPushButton* choose = button(QStringLiteral("&Choose…"), folderRow, "chooseButton",
                                 QStringLiteral("Choose the shared folder"));
    connect(choose, &QPushButton::clicked, &model_, &ServerModel::chooseFolder);
    layout->addWidget(choose);
    return folderRow;
}

QCheckBox* ContentView::makeUploadsCheck(QWidget* parent) {
    auto* check = new QCheckBox(QStringLiteral("Accept files from the phone"), parent);
    check->setObjectName(QStringLiteral("uploadsCheck"));
    connect(check, &QCheckBox::clicked, &model_, &ServerModel::setUploads);
    uploadsChecks_.append(check);
    return check;
}

QWidget* ContentView::makeStoppedPanel() {
    stoppedPanel_ = new QWidget(this);
    stoppedPanel_->setObjectName(QStringLiteral("stoppedPanel"));
    QHBoxLayout* layout = row(stoppedPanel_, 12);
    layout->addWidget(secondaryLabel(QStringLiteral("Port"), stoppedPanel_));

    portField_ = new QLineEdit(stoppedPanel_);
    portField_->setObjectName(QStringLiteral("portField"));
    portField_->setFixedWidth(80);
    portField_->setPlaceholderText(QStringLiteral("8642"));
    connect(portField_, &QLineEdit::textEdited, &model_, &ServerModel::setPortText);
    layout->addWidget(portField_);

    layout->addWidget(makeUploadsCheck(stoppedPanel_));
    layout->addStretch(1);

    startButton_ = button(QStringLiteral("&Start Sharing"), stoppedPanel_, "startButton");
    startButton_->setDefault(true);
    connect(startButton_, &QPushButton::clicked, &model_, &ServerModel::start);
    layout->addWidget(startButton_);

    // Outside a dialog a default button does not react to Return by itself.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(key, stoppedPanel_);
        connect(shortcut, &QShortcut::activated, startButton_, [this] {
            if (startButton_->isEnabled() && startButton_->isVisible()) startButton_->click();
        });
    }
    return stoppedPanel_;
}

QWidget* ContentView::makeRunningPanel() {
    runningPanel_ = new QWidget(this);
    runningPanel_->setObjectName(QStringLiteral("runningPanel"));
    QVBoxLayout* layout = column(runningPanel_, 14);

    // The code row.
    auto* codeRow = new QHBoxLayout;
    codeRow->setSpacing(16);
    QVBoxLayout* codeColumn = column(2);
    codeColumn->addWidget(secondaryLabel(QStringLiteral("Pairing code"), runningPanel_));
    codeLabel_ = plainLabel({}, runningPanel_, "codeLabel");
    QFont codeFont = monospaced(1.0);
    codeFont.setPointSize(40);
    codeFont.setWeight(QFont::DemiBold);
    codeLabel_->setFont(codeFont);
    makeSelectable(codeLabel_);
    codeColumn->addWidget(codeLabel_);
    pauseLabel_ = plainLabel({}, runningPanel_, "pauseLabel");
    pauseLabel_->setWordWrap(true);
    codeColumn->addWidget(pauseLabel_);
    codeRow->addLayout(codeColumn);
    codeRow->addStretch(1);
    QVBoxLayout* buttons = column(8);
    QPushButton* newCode = button(QStringLiteral("&New Code"), runningPanel_, "newCodeButton");
    connect(newCode, &QPushButton::clicked, &model_, &ServerModel::renewCode);
    buttons->addWidget(newCode, 0, Qt::AlignRight);
    QPushButton* stop = button(QStringLiteral("S&top Sharing"), runningPanel_, "stopButton");
    stop->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
    connect(stop, &QPushButton::clicked, &model_, &ServerModel::stop);
    buttons->addWidget(stop, 0, Qt::AlignRight);
    codeRow->addLayout(buttons);
    layout->addLayout(codeRow);

    // The address section.
    QVBoxLayout* addresses = column(6);
    auto* header = new QHBoxLayout;
    header->addWidget(secondaryLabel(QStringLiteral("On the phone, connect to:"), runningPanel_));
    header->addStretch(1);
    QPushButton* refresh = linkButton(QStringLiteral("Refresh"), runningPanel_, "refreshButton",
                                      QStringLiteral("Refresh the addresses"));
    connect(refresh, &QPushButton::clicked, &model_, &ServerModel::refreshAddresses);
    header->addWidget(refresh);
    addresses->addLayout(header);
    noNetworkHint_ =
        plainLabel(QStringLiteral("No network found. Join a Wi-Fi network, or connect the "
                                  "phone by USB with Development Mode on."),
                   runningPanel_, "noNetworkHint");
    noNetworkHint_->setWordWrap(true);
    addresses->addWidget(noNetworkHint_);
    addressRows_ = new QWidget(runningPanel_);
    addressLayout_ = column(addressRows_, 6);
    addresses->addWidget(addressRows_);
    layout->addLayout(addresses);
    layout->addWidget(new WebAccessPanel(model_, runningPanel_));

    // The uploads row and where the files go.
    auto* uploads = new QHBoxLayout;
    uploads->addWidget(makeUploadsCheck(runningPanel_));
    uploads->addStretch(1);
    QPushButton* uploadFolder =
        button(QStringLiteral("Received Files &Folder…"), runningPanel_, "uploadFolderButton",
               QStringLiteral("Choose where files from the phone go"));
    connect(uploadFolder, &QPushButton::clicked, &model_, &ServerModel::chooseUploadFolder);
    uploads->addWidget(uploadFolder);
    showUploadsButton_ =
        button(QStringLiteral("Show &Received Files"), runningPanel_, "showUploadsButton");
    connect(showUploadsButton_, &QPushButton::clicked, &model_, &ServerModel::showUploads);
    uploads->addWidget(showUploadsButton_);
    layout->addLayout(uploads);
    uploadPath_ = new ElidedLabel(runningPanel_);
    uploadPath_->setObjectName(QStringLiteral("uploadPath"));
    makeSecondary(uploadPath_);
    layout->addWidget(uploadPath_);

    // The phones row.
    auto* phones = new QHBoxLayout;
    pairedLabel_ = secondaryLabel({}, runningPanel_, "pairedLabel");
    phones->addWidget(pairedLabel_);
    phones->addStretch(1);
    forgetButton_ = button(QStringLiteral("Forget &Phones…"), runningPanel_, "forgetButton",
                           QStringLiteral("Forget all paired phones"));
    connect(forgetButton_, &QPushButton::clicked, this, &ContentView::confirmForget);
    phones->addWidget(forgetButton_);
    layout->addLayout(phones);
    phonesList_ = new QWidget(runningPanel_);
    phonesList_->setObjectName(QStringLiteral("phonesList"));
    column(phonesList_, 2);
    layout->addWidget(phonesList_);
    return runningPanel_;
}

QWidget* ContentView::makeActivity() {
    auto* activity = new QWidget(this);
    activity->setObjectName(QStringLiteral("activity"));
    QVBoxLayout* layout = column(activity, 6);
    layout->addWidget(secondaryLabel(QStringLiteral("Activity"), activity));

    auto* view = new LogView(activity);
    view->setObjectName(QStringLiteral("logView"));
    view->setModel(model_.logModel());
    view->setItemDelegateForColumn(LogModel::timeColumn, new TimeDelegate(view));
    view->setRootIsDecorated(false);
    view->setHeaderHidden(true);
    view->setUniformRowHeights(true);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setMinimumHeight(140);
    view->header()->setStretchLastSection(true);
    view->header()->setSectionResizeMode(LogModel::timeColumn, QHeaderView::ResizeToContents);
    layout->addWidget(view, 1);
    return activity;
}

void ContentView::showFolder() {
    const QString folder = model_.folder();
    folderPath_->setFullText(folder.isEmpty() ? QStringLiteral("None chosen") : folder);
    startButton_->setEnabled(!folder.isEmpty());
    showUploadsButton_->setEnabled(!folder.isEmpty());
}

void ContentView::showRunning() {
    const bool running = model_.running();
    stoppedPanel_->setVisible(!running);
    runningPanel_->setVisible(running);
}

void ContentView::showCode() {
    codeLabel_->setText(groupedCode(model_.code()));
}

void ContentView::showAddresses() {
    while (QLayoutItem* item = addressLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QList<NetworkAddress>& addresses = model_.addresses();
    noNetworkHint_->setVisible(addresses.isEmpty());
    addressRows_->setVisible(!addresses.isEmpty());
    QFont lineFont = monospaced(1.4);
    for (const NetworkAddress& entry : addresses) {
        auto* rowWidget = new QWidget(addressRows_);
        rowWidget->setObjectName(QStringLiteral("addressRow"));
        rowWidget->setProperty("address", entry.address);
        QHBoxLayout* layout = row(rowWidget, 8);
        QLabel* line =
            plainLabel(addressLine(entry.address, model_.portText()), rowWidget, "addressLine");
        line->setFont(lineFont);
        makeSelectable(line);
        layout->addWidget(line);
        layout->addWidget(secondaryLabel(entry.note, rowWidget, "addressNote"));
        layout->addStretch(1);
        QPushButton* copy = linkButton(
            QStringLiteral("Copy"), rowWidget, "copyButton",
            QStringLiteral("Copy %1").arg(addressLine(entry.address, model_.portText())));
        const QString address = entry.address;
        connect(copy, &QPushButton::clicked, this, [this, address, copy] {
            QClipboard* clipboard = QApplication::clipboard();
            clipboard->clear();
            clipboard->setText(addressLine(address, model_.portText()));
            copy->setText(QStringLiteral("Copied"));
            QTimer::singleShot(1500, copy, [copy] { copy->setText(QStringLiteral("Copy")); });
        });
        layout->addWidget(copy);
        addressLayout_->addWidget(rowWidget);
    }
}

void ContentView::showPortText() {
    if (portField_->text() != model_.portText()) portField_->setText(model_.portText());
    for (QWidget* rowWidget : addressRows_->findChildren<QWidget*>(QStringLiteral("addressRow"))) {
        const QString shown =
            addressLine(rowWidget->property("address").toString(), model_.portText());
        if (auto* line = rowWidget->findChild<QLabel*>(QStringLiteral("addressLine"))) {
            line->setText(shown);
        }
        if (auto* copy = rowWidget->findChild<QPushButton*>(QStringLiteral("copyButton"))) {
            copy->setAccessibleName(QStringLiteral("Copy %1").arg(shown));
        }
    }
}

void ContentView::showPaired() {
    pairedLabel_->setText(pairedText(model_.pairedCount()));
    forgetButton_->setVisible(model_.pairedCount() >= 1);
}

void ContentView::showError() {
    errorLabel_->setText(visibleControls(model_.error()));
    errorLabel_->setVisible(!model_.error().isEmpty());
}

void ContentView::showUploads() {
    for (QCheckBox* check : uploadsChecks_) check->setChecked(model_.uploadsOn());
    const QString folder = model_.uploadFolder();
    uploadPath_->setFullText(QStringLiteral("Files from the phone go to %1").arg(folder));
    uploadPath_->setVisible(model_.uploadsOn() && !folder.isEmpty());
}

void ContentView::confirmForget() {
    if (dialogs_.confirmForget()) model_.forgetPhones();
}

QWidget* ContentView::makeTransfers() {
    auto* transfers = new QWidget(this);
    transfers->setObjectName(QStringLiteral("transfers"));
    QVBoxLayout* layout = column(transfers, 6);
    layout->addWidget(secondaryLabel(QStringLiteral("Transfers"), transfers));
    transfersView_ = new QTreeView(transfers);
    transfersView_->setObjectName(QStringLiteral("transfersView"));
    transfersView_->setAccessibleName(QStringLiteral("Transfers"));
    transfersView_->setModel(model_.transfers());
    transfersView_->setItemDelegateForColumn(TransfersModel::progressColumn,
                                             new ProgressDelegate(transfersView_));
    transfersView_->setRootIsDecorated(false);
    transfersView_->setUniformRowHeights(true);
    transfersView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    transfersView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    transfersView_->setMinimumHeight(100);
    transfersView_->header()->setStretchLastSection(false);
    transfersView_->header()->setSectionResizeMode(TransfersModel::nameColumn,
                                                   QHeaderView::Stretch);
    transfersView_->header()->setMinimumSectionSize(40);
    for (const int column :
         {TransfersModel::phoneColumn, TransfersModel::speedColumn, TransfersModel::leftColumn}) {
        transfersView_->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    transfersView_->header()->setSectionResizeMode(TransfersModel::progressColumn,
                                                   QHeaderView::Fixed);
    transfersView_->header()->resizeSection(TransfersModel::progressColumn, 110);
    layout->addWidget(transfersView_, 1);
    showInFolderButton_ = button(QStringLiteral("Show in F&older"), transfers, "showInFolderButton",
                                 QStringLiteral("Show the received file in its folder"));
    layout->addWidget(showInFolderButton_, 0, Qt::AlignRight);
    const auto reveal = [this] {
        const QModelIndex current = transfersView_->currentIndex();
        const QString path = current.data(TransfersModel::savedPathRole).toString();
        if (!path.isEmpty()) dialogs_.reveal(path);
    };
    connect(showInFolderButton_, &QPushButton::clicked, this, reveal);
    connect(transfersView_, &QTreeView::doubleClicked, this, reveal);
    connect(transfersView_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &ContentView::showTransferSelection);
    connect(model_.transfers(), &QAbstractItemModel::dataChanged, this,
            &ContentView::showTransferSelection);
    showTransferSelection();
    return transfers;
}

QWidget* ContentView::makeOptions() {
    auto* options = new QWidget(this);
    options->setObjectName(QStringLiteral("options"));
    QHBoxLayout* layout = row(options, 16);
    auto* notifications = new QCheckBox(QStringLiteral("Show notifications"), options);
    notifications->setObjectName(QStringLiteral("notificationsCheck"));
    notifications->setChecked(model_.notificationsOn());
    connect(notifications, &QCheckBox::clicked, &model_, &ServerModel::setNotifications);
    connect(&model_, &ServerModel::notificationsOnChanged, notifications,
            [this, notifications] { notifications->setChecked(model_.notificationsOn()); });
    layout->addWidget(notifications);
    auto* login = new QCheckBox(QStringLiteral("Start at login"), options);
    login->setObjectName(QStringLiteral("autostartCheck"));
    login->setChecked(autostart::isEnabled());
    connect(login, &QCheckBox::clicked, this, [login](bool on) {
        autostart::setEnabled(on);
        login->setChecked(autostart::isEnabled());
    });
    layout->addWidget(login);
    layout->addStretch(1);
    return options;
}

void ContentView::showTransferSelection() {
    const QModelIndex current = transfersView_->currentIndex();
    showInFolderButton_->setEnabled(
        current.isValid() && !current.data(TransfersModel::savedPathRole).toString().isEmpty());
}

void ContentView::showPhones() {
    QLayout* layout = phonesList_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const PairedPhone& phone : model_.phones()) {
        auto* rowWidget = new QWidget(phonesList_);
        rowWidget->setObjectName(QStringLiteral("phoneRow"));
        rowWidget->setProperty("token", phone.token);
        QHBoxLayout* line = row(rowWidget, 10);
        line->addWidget(plainLabel(visibleControls(phone.device), rowWidget, "phoneName"));
        line->addWidget(secondaryLabel(
            QStringLiteral("paired %1")
                .arg(QLocale().toString(phone.paired.toLocalTime(), QLocale::ShortFormat)),
            rowWidget, "phoneDate"));
        line->addStretch(1);
        QPushButton* forget =
            linkButton(QStringLiteral("Forget"), rowWidget, "forgetPhoneButton",
                       QStringLiteral("Forget %1").arg(visibleControls(phone.device)));
        const QString token = phone.token;
        connect(forget, &QPushButton::clicked, this, [this, token] { model_.forgetPhone(token); });
        line->addWidget(forget);
        layout->addWidget(rowWidget);
    }
    phonesList_->setVisible(!model_.phones().isEmpty());
}

void ContentView::showPause() {
    const std::optional<int> left = model_.pairingPauseLeft();
    pauseLabel_->setVisible(left.has_value());
    // The code cannot be used until the pause ends; it is shown greyed until then.
    codeLabel_->setEnabled(!left);
    codeLabel_->setToolTip(left ? QStringLiteral("Usable when the pause ends") : QString());
    if (left) {
        pauseLabel_->setText(pauseText(*left));
        if (!pauseTimer_->isActive()) pauseTimer_->start();
    } else {
        pauseTimer_->stop();
    }
}
