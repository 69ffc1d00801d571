/*
 * Shows the controls for a stopped and for a running server as two panels over the same
 * ServerModel. Input travels one way: widget signals call the model's operations, the model raises
 * its change signals, and the show methods read the new values back into the widgets. The panels
 * keep no copy of the port, folder or code, so the model must outlive them. Each constructor
 * builds its widgets first, then connects the model's signals, and last calls show methods to
 * display what the model already holds. Neither panel decides here whether it is the one on
 * screen.
 */
#include "SharingPanels.hpp"

#include "ServerModel.hpp"
#include "Text.hpp"
#include "WebAccess.hpp"
#include "Widgets.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

using namespace widgets;

namespace {
// Listens to clicked, which Qt emits for the user's action but not for setChecked(). The show
// methods can therefore mirror the model into the box without calling setUploads() again; toggled
// would loop back. Both panels use the same object name, so a lookup by name has to start from one
// panel.
QCheckBox* uploadsCheck(ServerModel& model, QWidget* parent) {
    auto* check = new QCheckBox(QStringLiteral("Accept files from the phone"), parent);
    check->setObjectName(QStringLiteral("uploadsCheck"));
    QObject::connect(check, &QCheckBox::clicked, &model, &ServerModel::setUploads);
    return check;
}
}  // namespace

// --- StoppedPanel ---

StoppedPanel::StoppedPanel(ServerModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("stoppedPanel"));
    QHBoxLayout* layout = row(this, 12);
    layout->addWidget(secondaryLabel(QStringLiteral("Port"), this));

    portField_ = new QLineEdit(this);
    portField_->setObjectName(QStringLiteral("portField"));
    portField_->setFixedWidth(80);
    portField_->setPlaceholderText(QStringLiteral("8642"));
    // textEdited is emitted for typing only, not for setText(), so showPortText() can write to the
    // field without sending the text back to the model.
    connect(portField_, &QLineEdit::textEdited, &model_, &ServerModel::setPortText);
    layout->addWidget(portField_);

    uploads_ = uploadsCheck(model_, this);
    layout->addWidget(uploads_);
    layout->addStretch(1);

    startButton_ = button(QStringLiteral("&Start Sharing"), this, "startButton");
    startButton_->setDefault(true);
    connect(startButton_, &QPushButton::clicked, &model_, &ServerModel::start);
    layout->addWidget(startButton_);

    // Outside a dialog a default button does not react to Return by itself.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        // One shortcut for the main Return key and one for the keypad's Enter. Both go through
        // click(), so they take the same path as the mouse, and the check keeps them without
        // effect while no folder is chosen.
        auto* shortcut = new QShortcut(key, this);
        connect(shortcut, &QShortcut::activated, startButton_, [this] {
            if (startButton_->isEnabled() && startButton_->isVisible()) startButton_->click();
        });
    }

    connect(&model_, &ServerModel::folderChanged, this, &StoppedPanel::showFolder);
    connect(&model_, &ServerModel::portTextChanged, this, &StoppedPanel::showPortText);
    connect(&model_, &ServerModel::uploadsOnChanged, this, &StoppedPanel::showUploads);
    // The signals report later changes only, and the model may have restored its preferences
    // before this panel existed, so the first state is read here.
    showFolder();
    showPortText();
    showUploads();
}

// Sharing needs a folder, so the button follows that alone. An unusable port does not disable it;
// start() then leaves the model stopped with its error set.
void StoppedPanel::showFolder() {
    startButton_->setEnabled(!model_.folder().isEmpty());
}

void StoppedPanel::showPortText() {
    // While the user types, the model's signal comes back with the text already in the field.
    // Calling setText() then would move the cursor to the end in the middle of an edit, so equal
    // text is left alone.
    if (portField_->text() != model_.portText()) portField_->setText(model_.portText());
}

void StoppedPanel::showUploads() {
    uploads_->setChecked(model_.uploadsOn());
}

// --- RunningPanel ---

RunningPanel::RunningPanel(ServerModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("runningPanel"));
    QVBoxLayout* layout = column(this, 10);

    // The code and the addresses on the left, the page's QR code beside them, the buttons on
    // the right: what a phone needs sits in one band, read left to right.
    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    auto* left = column(8);
    left->addLayout(makeCodeColumn());
    left->addLayout(makeAddressSection());
    left->addStretch(1);
    top->addLayout(left, 1);
    // The web panel gets the same model and is aligned to the top, so it keeps its own height when
    // the left column grows with more addresses.
    web_ = new WebAccessPanel(model_, this);
    top->addWidget(web_, 0, Qt::AlignTop);
    top->addLayout(makeButtons());
    layout->addLayout(top);
    layout->addLayout(makeUploadsRow());

    pauseTimer_ = new QTimer(this);
    // The model gives the remaining pause in whole seconds, so one tick a second keeps the
    // countdown current. The timer is started and stopped in showPause() and is idle without a
    // pause.
    pauseTimer_->setInterval(1000);
    connect(pauseTimer_, &QTimer::timeout, this, &RunningPanel::showPause);

    connect(&model_, &ServerModel::codeChanged, this, &RunningPanel::showCode);
    connect(&model_, &ServerModel::pairingPauseChanged, this, &RunningPanel::showPause);
    connect(&model_, &ServerModel::addressesChanged, this, &RunningPanel::showAddresses);
    connect(&model_, &ServerModel::portTextChanged, this, &RunningPanel::showPortText);
    // Without a folder of the user's own choice, received files go inside the shared folder, so a
    // new shared folder can change the upload path as well.
    connect(&model_, &ServerModel::folderChanged, this, &RunningPanel::showUploads);
    connect(&model_, &ServerModel::uploadsOnChanged, this, &RunningPanel::showUploads);
    // These calls need the widgets made by the make methods above, so they come last.
    // showPortText() is not among them because showAddresses() already builds its rows with the
    // current port.
    showCode();
    showPause();
    showAddresses();
    showUploads();
}

QLayout* RunningPanel::makeCodeColumn() {
    QVBoxLayout* codeColumn = column(2);
    auto* header = new QHBoxLayout;
    header->addWidget(secondaryLabel(QStringLiteral("Pairing code"), this));
    // The code is shown in two groups, but the phone takes digits only.
    QPushButton* copy = linkButton(QStringLiteral("Copy"), this, "copyCodeButton",
                                   QStringLiteral("Copy the pairing code"));
    connect(copy, &QPushButton::clicked, this, [this, copy] {
        // Read from the model at the moment of the click, so a code renewed since the button was
        // made is the one copied.
        QApplication::clipboard()->setText(model_.code());
        acknowledge(copy, QStringLiteral("Copied"));
    });
    header->addWidget(copy);
    header->addStretch(1);
    codeColumn->addLayout(header);
    codeLabel_ = plainLabel({}, this, "codeLabel");
    QFont codeFont = monospaced(1.0);
    codeFont.setPointSize(40);
    codeFont.setWeight(QFont::DemiBold);
    codeLabel_->setFont(codeFont);
    makeSelectable(codeLabel_);
    // How long the pause lasts goes beside the code it holds up, and who caused it under both:
    // one line more than the code alone, so the window keeps its height.
    auto* codeRow = new QHBoxLayout;
    codeRow->setSpacing(16);
    codeRow->addWidget(codeLabel_);
    pauseLabel_ = plainLabel({}, this, "pauseLabel");
    pauseLabel_->setWordWrap(true);
    codeRow->addWidget(pauseLabel_, 1);
    codeColumn->addLayout(codeRow);
    noticeLabel_ = plainLabel({}, this, "noticeLabel");
    noticeLabel_->setWordWrap(true);
    QFont noticeFont = noticeLabel_->font();
    noticeFont.setBold(true);
    noticeLabel_->setFont(noticeFont);
    codeColumn->addWidget(noticeLabel_);
    return codeColumn;
}

QLayout* RunningPanel::makeAddressSection() {
    QVBoxLayout* addresses = column(4);
    auto* header = new QHBoxLayout;
    header->addWidget(secondaryLabel(QStringLiteral("On the phone, connect to:"), this));
    refresh_ = linkButton(QStringLiteral("Refresh"), this, "refreshButton",
                          QStringLiteral("Refresh the addresses"));
    connect(refresh_, &QPushButton::clicked, &model_, &ServerModel::refreshAddresses);
    header->addWidget(refresh_);
    header->addStretch(1);
    addresses->addLayout(header);
    noNetworkHint_ = plainLabel(QStringLiteral("No network found. Join a Wi-Fi network, or "
                                               "connect the phone by USB with Development "
                                               "Mode on."),
                                this, "noNetworkHint");
    noNetworkHint_->setWordWrap(true);
    addresses->addWidget(noNetworkHint_);
    // The rows get a container of their own, so showAddresses() can empty and hide them without
    // touching the header or the hint.
    addressRows_ = new QWidget(this);
    addressLayout_ = column(addressRows_, 4);
    addresses->addWidget(addressRows_);
    return addresses;
}

QLayout* RunningPanel::makeButtons() {
    QVBoxLayout* buttons = column(8);
    // Stop Sharing takes the place of Start Sharing, so a double click there never draws a new
    // code.
    QPushButton* stop = button(QStringLiteral("S&top Sharing"), this, "stopButton");
    // Has to follow the button's creation with its text: setting a button's text replaces its
    // shortcut with the one from the "&" letter.
    stop->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
    // The user may choose to keep sharing when asked. The result is not needed here, since the
    // panel changes nothing by itself.
    connect(stop, &QPushButton::clicked, &model_, &ServerModel::stopAsking);
    buttons->addWidget(stop);
    QPushButton* newCode = button(QStringLiteral("&New Code"), this, "newCodeButton");
    connect(newCode, &QPushButton::clicked, &model_, &ServerModel::renewCode);
    buttons->addWidget(newCode);
    buttons->addStretch(1);
    return buttons;
}

QLayout* RunningPanel::makeUploadsRow() {
    auto* uploads = new QHBoxLayout;
    uploads->setSpacing(8);
    uploads_ = uploadsCheck(model_, this);
    uploads->addWidget(uploads_);
    // Where the files go, elided in the middle in whatever width the row leaves.
    uploadPath_ = new ElidedLabel(this);
    uploadPath_->setObjectName(QStringLiteral("uploadPath"));
    makeSecondary(uploadPath_);
    uploads->addWidget(uploadPath_, 1);
    QPushButton* uploadFolder =
        button(QStringLiteral("Received Files &Folder…"), this, "uploadFolderButton",
               QStringLiteral("Choose where files from the phone go"));
    connect(uploadFolder, &QPushButton::clicked, &model_, &ServerModel::chooseUploadFolder);
    uploads->addWidget(uploadFolder);
    showUploadsButton_ = button(QStringLiteral("Show &Received Files"), this, "showUploadsButton");
    connect(showUploadsButton_, &QPushButton::clicked, &model_, &ServerModel::showUploads);
    uploads->addWidget(showUploadsButton_);
    return uploads;
}

void RunningPanel::showCode() {
    codeLabel_->setText(groupedCode(model_.code()));
}

// Runs on the model's signal and on each tick of pauseTimer_. The tick that finds no time left
// hides the countdown, enables the code again and stops the timer, so the panel recovers even if
// no signal marks the end.
void RunningPanel::showPause() {
    const std::optional<int> left = model_.pairingPauseLeft();
    const QString notice = model_.pairingNotice();
    noticeLabel_->setText(notice);
    noticeLabel_->setVisible(!notice.isEmpty());
    pauseLabel_->setVisible(left.has_value());
    // The code cannot be used until the pause ends; it is shown greyed until then.
    codeLabel_->setEnabled(!left);
    codeLabel_->setToolTip(left ? QStringLiteral("Usable when the pause ends") : QString());
    if (left) {
        pauseLabel_->setText(pauseText(*left));
        // Calling start() on an active timer begins its interval anew, so a signal arriving during
        // the countdown would delay the next tick.
        if (!pauseTimer_->isActive()) pauseTimer_->start();
    } else {
        pauseTimer_->stop();
    }
}

void RunningPanel::showAddresses() {
    // Taking an item out of a layout deletes neither the item nor its widget, so both are deleted
    // here; takeAt() returns null once the layout is empty. Deleting at once, not later, also
    // keeps showPortText() from finding old rows by name.
    while (QLayoutItem* item = addressLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QList<NetworkAddress>& addresses = model_.addresses();
    noNetworkHint_->setVisible(addresses.isEmpty());
    addressRows_->setVisible(!addresses.isEmpty());
    const QFont lineFont = monospaced(1.3);
    // Rows made now would come last in the Tab order; they follow the Refresh button instead.
    QWidget* previous = refresh_;
    for (const NetworkAddress& entry : addresses) {
        auto* rowWidget = new QWidget(addressRows_);
        rowWidget->setObjectName(QStringLiteral("addressRow"));
        // showPortText() reads the bare address back from this property to compose the line again
        // for a new port.
        rowWidget->setProperty("address", entry.address);
        QHBoxLayout* layout = row(rowWidget, 8);
        const QString shown = addressLine(entry.address, model_.portText());
        QLabel* line = plainLabel(shown, rowWidget, "addressLine");
        line->setFont(lineFont);
        makeSelectable(line);
        layout->addWidget(line);
        layout->addWidget(secondaryLabel(entry.note, rowWidget, "addressNote"));
        QPushButton* copy = linkButton(QStringLiteral("Copy"), rowWidget, "copyButton",
                                       QStringLiteral("Copy %1").arg(shown));
        // The handler outlives this loop and the model may replace its list, so it holds its own
        // copy of the address. The port is read at the click instead, which keeps the copied text
        // right after a port change.
        const QString address = entry.address;
        connect(copy, &QPushButton::clicked, this, [this, address, copy] {
            QClipboard* clipboard = QApplication::clipboard();
            clipboard->clear();
            clipboard->setText(addressLine(address, model_.portText()));
            acknowledge(copy, QStringLiteral("Copied"));
        });
        layout->addWidget(copy);
        layout->addStretch(1);
        addressLayout_->addWidget(rowWidget);
        // `previous` carries over from row to row. With two addresses the order becomes Refresh,
        // first line, first Copy, second line, second Copy.
        for (QWidget* next : {static_cast<QWidget*>(line), static_cast<QWidget*>(copy)}) {
            setTabOrder(previous, next);
            previous = next;
        }
    }
}

// Changes the texts in place instead of rebuilding the rows, so the widgets keep their focus and
// their place in the Tab order. The Copy button's accessible name contains the port too and has to
// change with the line.
void RunningPanel::showPortText() {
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

void RunningPanel::showUploads() {
    uploads_->setChecked(model_.uploadsOn());
    const QString folder = model_.uploadFolder();
    // Depends on the folder alone: with uploads off, files received earlier can still be shown,
    // while the path below is hidden.
    showUploadsButton_->setEnabled(!folder.isEmpty());
    uploadPath_->setFullText(QStringLiteral("Files from the phone go to %1").arg(folder));
    uploadPath_->setVisible(model_.uploadsOn() && !folder.isEmpty());
}
