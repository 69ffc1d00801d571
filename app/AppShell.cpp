/*
 * Keeps one application reachable around its window: a later launch hands over through a local
 * socket, a tray icon can hold the app while the window is hidden, and model signals become
 * desktop notifications. With SingleInstance, forwardToRunning() has to be tried before listen(),
 * because listen() removes a socket it cannot bind and takes it for abandoned. AppShell watches
 * the window through an event filter. Whether tray_ was set during construction then decides what
 * closing the window and an autostart do.
 */
#include "AppShell.hpp"

#include "Desktop.hpp"
#include "Dialogs.hpp"
#include "ServerModel.hpp"
#include "Text.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLocalSocket>
#include <QMenu>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWidget>

#include <unistd.h>

namespace {
// These names are the stored settings' keys: changing one forgets the saved geometry or shows the
// tray notice again.
const QString geometryKey = QStringLiteral("windowGeometry");
const QString trayNoticeKey = QStringLiteral("trayNoticeShown");
// The trailing newline is what listen() waits for before it answers.
const QByteArray activate = "activate\n";
}  // namespace

// Outside any namespace, as Qt's macro wants; a static library's resources are otherwise
// dropped by the linker.
static void loadIcons() {
    Q_INIT_RESOURCE(icons);
}

QIcon appIcon() {
    // The comma expression runs loadIcons() for its effect, and the static limits that to the
    // first call.
    static const bool loaded = (loadIcons(), true);
    (void)loaded;
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/pellorin-%1.png").arg(size), QSize(size, size));
    return icon;
}

// --- SingleInstance ---

QString SingleInstance::socketPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // An unset or relative value is passed over. The fallback carries the user id, since the
    // temporary folder is shared: user 1000 gets pellorin-app-1000.socket there.
    if (runtime.startsWith(u'/')) return runtime + QStringLiteral("/pellorin-app.socket");
    return QDir::tempPath() + QStringLiteral("/pellorin-app-%1.socket").arg(::getuid());
}

// Blocks without needing an event loop, for about four seconds at worst (1 + 1 + 2). A peer that
// connects but stays silent counts as not running.
bool SingleInstance::forwardToRunning(const QString& socket) {
    QLocalSocket peer;
    peer.connectToServer(socket);
    if (!peer.waitForConnected(1000)) return false;
    peer.write(activate);
    if (!peer.waitForBytesWritten(1000)) return false;
    // The answer says the request was taken, not merely that a socket was there.
    return peer.waitForReadyRead(2000) && peer.readAll().startsWith("ok");
}

bool SingleInstance::listen(const QString& socket) {
    // Limits the socket to the same user; it takes effect only when set before listen().
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        // Drains every waiting connection, in case several launches arrived before this ran.
        while (QLocalSocket* peer = server_.nextPendingConnection()) {
            // Sockets belong to server_ and would otherwise pile up until it is destroyed.
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->readAll().contains('\n')) return;
                // The answer is sent before the signal, so the other launch need not wait while
                // the window is brought up.
                peer->write("ok\n");
                peer->flush();
                emit activationRequested();
            });
        }
    });
    if (server_.listen(socket)) return true;
    // Nobody answered there a moment ago (forwardToRunning came first): left by a crash.
    QLocalServer::removeServer(socket);
    return server_.listen(socket);
}

// --- AppShell ---

AppShell::AppShell(ServerModel& model, QWidget& window, Desktop& desktop, Dialogs& dialogs,
                   QSettings& settings, const QIcon& icon, QObject* parent)
    : QObject(parent),
      model_(model),
      window_(window),
      desktop_(desktop),
      dialogs_(dialogs),
      settings_(settings) {
    window_.installEventFilter(this);
    // On a first run the stored value is empty; restoreGeometry() then returns false and leaves
    // the window's size alone.
    window_.restoreGeometry(settings_.value(geometryKey).toByteArray());
    // An icon can be non-null and still yield no pixmap, so one is actually requested at a
    // tray-like size.
    const bool drawable = !icon.isNull() && !icon.pixmap(QSize(22, 22)).isNull();
    if (desktop_.hasSystemTray() && drawable) makeTray(icon);
    // With a tray the app lives on after its window closes, until Quit.
    QApplication::setQuitOnLastWindowClosed(tray_ == nullptr);

    connect(&model_, &ServerModel::fileReceived, this,
            [this](const QString& name, const QString& from, const QString& path) {
                if (!model_.notificationsOn()) return;
                // The two-argument arg() substitutes in one pass, so a file name containing "%2"
                // is left as it is.
                desktop_.notify({QStringLiteral("Received %1 from %2")
                                     .arg(visibleControls(name), visibleControls(from)),
                                 QString(), path});
            });
    connect(&model_, &ServerModel::phonePaired, this, [this](const QString& device) {
        if (!model_.notificationsOn()) return;
        desktop_.notify({QStringLiteral("Paired %1").arg(visibleControls(device)),
                         QStringLiteral("It can now browse and download the shared folder."),
                         QString()});
    });
}

AppShell::~AppShell() {
    window_.removeEventFilter(this);
    // Deleting a child also takes it off the parent's list, so QObject does not delete it again;
    // without a tray this does nothing.
    delete tray_;
}

void AppShell::makeTray(const QIcon& icon) {
    tray_ = new QSystemTrayIcon(icon, this);
    tray_->setToolTip(QStringLiteral("Pellorin"));
    // The tray icon does not own its context menu, so the window is made its parent.
    auto* menu = new QMenu(&window_);
    QAction* show = menu->addAction(QStringLiteral("Show Window"));
    connect(show, &QAction::triggered, this, &AppShell::showWindow);
    QAction* sharing = menu->addAction(QString());
    sharing->setObjectName(QStringLiteral("trayShareAction"));
    // One action plays both parts: stopping is possible whenever sharing runs, starting only with
    // a folder chosen.
    const auto showSharing = [this, sharing] {
        sharing->setText(model_.running() ? QStringLiteral("Stop Sharing")
                                          : QStringLiteral("Start Sharing"));
        sharing->setEnabled(model_.running() || !model_.folder().isEmpty());
    };
    showSharing();
    connect(&model_, &ServerModel::runningChanged, sharing, showSharing);
    connect(&model_, &ServerModel::folderChanged, sharing, showSharing);
    connect(sharing, &QAction::triggered, this, [this] {
        if (model_.running()) {
            model_.stopAsking();
        } else {
            model_.start();
        }
    });
    menu->addSeparator();
    QAction* quit = menu->addAction(QStringLiteral("Quit"));
    connect(quit, &QAction::triggered, this, [this] {
        saveGeometry();
        QApplication::quit();
    });
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // Other reasons, such as the context click that opens the menu, do not raise the window.
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) showWindow();
    });
    tray_->show();
}

void AppShell::start(bool autostart) {
    if (autostart && tray_) return;
    showWindow();
}

void AppShell::showWindow() {
    // show() alone would leave a minimized window minimized.
    if (window_.isMinimized()) window_.showNormal();
    window_.show();
    window_.raise();
    window_.activateWindow();
}

void AppShell::saveGeometry() {
    // On Wayland the position is the compositor's; only the size comes back from this.
    settings_.setValue(geometryKey, window_.saveGeometry());
    settings_.sync();
}

bool AppShell::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &window_ || event->type() != QEvent::Close)
        return QObject::eventFilter(watched, event);
    saveGeometry();
    if (tray_) {
        // The close event ends here: ignore() marks the close as refused, and returning true keeps
        // the event from the window.
        window_.hide();
        event->ignore();
        if (model_.notificationsOn() && !settings_.value(trayNoticeKey, false).toBool()) {
            // The flag is stored only when the notice is really due, so with notifications off it
            // can still appear later.
            settings_.setValue(trayNoticeKey, true);
            settings_.sync();
            desktop_.notify({QStringLiteral("Pellorin is still sharing"),
                             QStringLiteral("Closing the window keeps it running in the tray. "
                                            "Choose Quit from the tray icon to stop."),
                             QString()});
        }
        return true;
    }
    const int transfers = model_.transfers()->inFlight();
    // With nothing in flight the dialog is skipped and the window closes.
    if (transfers > 0 && !dialogs_.confirmQuitDuringTransfers(transfers)) {
        event->ignore();
        return true;
    }
    return false;
}
