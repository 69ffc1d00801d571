/*
 * Stacks the panels in one column and ties them to ServerModel in both directions: controls call
 * the model, and its change signals lead to the show methods, which read the current values back.
 * A click therefore does not update the folder or running display itself. Height is handled
 * separately: fitHeight() switches two panels between a full and a compact form, and runs after
 * each resize and each start or stop of sharing.
 */
#include "ContentView.hpp"

#include "ActivityPanel.hpp"
#include "PhonesPanel.hpp"
#include "ServerModel.hpp"
#include "SharingPanels.hpp"
#include "WebAccess.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

using namespace widgets;

ContentView::ContentView(ServerModel& model, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), model_(model), dialogs_(dialogs) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(10);

    layout->addWidget(makeFolderRow());
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    // Both sharing panels are created once and stay in the layout; showRunning() keeps one of them
    // visible.
    stoppedPanel_ = new StoppedPanel(model_, this);
    layout->addWidget(stoppedPanel_);
    runningPanel_ = new RunningPanel(model_, this);
    layout->addWidget(runningPanel_);
    layout->addWidget(new WebAccessCheck(model_, this));
    phonesPanel_ = new PhonesPanel(model_, dialogs_, this);
    layout->addWidget(phonesPanel_);

    errorLabel_ = plainLabel({}, this, "errorLabel");
    errorLabel_->setWordWrap(true);
    QPalette red = errorLabel_->palette();
    red.setColor(QPalette::WindowText, errorColor(red.color(QPalette::Window)));
    errorLabel_->setPalette(red);
    makeSelectable(errorLabel_);
    layout->addWidget(errorLabel_);

    activity_ = new ActivityPanel(model_, dialogs_, this);
    // The only stretch in the column: spare height goes to the lists, while the panels above keep
    // the height they ask for.
    layout->addWidget(activity_, 1);
    layout->addWidget(makeOptions());

    connect(&model_, &ServerModel::folderChanged, this, &ContentView::showFolder);
    connect(&model_, &ServerModel::runningChanged, this, &ContentView::showRunning);
    connect(&model_, &ServerModel::errorChanged, this, &ContentView::showError);
    // The signals report changes only, so the state the model already has is shown by hand.
    // showRunning() also reaches fitHeight(), so the running and phones panels must exist by now.
    showFolder();
    showRunning();
    showError();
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
    // The path label is not touched here; it follows when the model emits folderChanged.
    connect(choose, &QPushButton::clicked, &model_, &ServerModel::chooseFolder);
    layout->addWidget(choose);
    return folderRow;
}

QWidget* ContentView::makeOptions() {
    auto* options = new QWidget(this);
    options->setObjectName(QStringLiteral("options"));
    QHBoxLayout* layout = row(options, 16);
    auto* notifications = new QCheckBox(QStringLiteral("Show notifications"), options);
    notifications->setObjectName(QStringLiteral("notificationsCheck"));
    notifications->setChecked(model_.notificationsOn());
    // clicked comes from the user and not from setChecked(), so updating the box from the model
    // does not call the model again.
    connect(notifications, &QCheckBox::clicked, &model_, &ServerModel::setNotifications);
    connect(&model_, &ServerModel::notificationsOnChanged, notifications,
            [this, notifications] { notifications->setChecked(model_.notificationsOn()); });
    layout->addWidget(notifications);
    auto* login = new QCheckBox(QStringLiteral("Start at login"), options);
    login->setObjectName(QStringLiteral("autostartCheck"));
    login->setChecked(model_.autostartOn());
    // Slots run in the order they were connected, so the model has tried the change before the
    // next connection reads the result back.
    connect(login, &QCheckBox::clicked, &model_, &ServerModel::setAutostart);
    // A switch that could not be written shows what is really there.
    connect(login, &QCheckBox::clicked, login,
            [this, login] { login->setChecked(model_.autostartOn()); });
    connect(&model_, &ServerModel::autostartChanged, login,
            [this, login] { login->setChecked(model_.autostartOn()); });
    layout->addWidget(login);
    layout->addStretch(1);
    return options;
}

void ContentView::showFolder() {
    const QString folder = model_.folder();
    folderPath_->setFullText(folder.isEmpty() ? QStringLiteral("None chosen") : folder);
}

void ContentView::showRunning() {
    const bool running = model_.running();
    stoppedPanel_->setVisible(!running);
    runningPanel_->setVisible(running);
    // The panel just shown or hidden can alter the layout, so the height is checked again.
    fitHeight();
}

void ContentView::showError() {
    errorLabel_->setText(visibleControls(model_.error()));
    // A hidden label takes no room in the layout, so no gap is left when there is no error.
    errorLabel_->setVisible(!model_.error().isEmpty());
}

void ContentView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitHeight();
}

void ContentView::fitHeight() {
    // Below this height the QR code and the phones would push the lists under a scroll bar; the
    // address beside the code is enough to type, the phones unfold on request, and both come
    // back when the window grows.
    const int roomy = 600;
    // A height of 599 is compact and 600 is not; it is this widget's own height, not the window's.
    const bool compact = height() < roomy;
    // Acts only when the limit is crossed, so the resizes that setCompact() may cause do not
    // repeat the work. compact_ starts false, which requires both panels to start in their full
    // form.
    if (compact == compact_) return;
    compact_ = compact;
    runningPanel_->webPanel()->setCompact(compact);
    phonesPanel_->setCompact(compact);
}
