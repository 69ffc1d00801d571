// The application around the window: one instance per user session, the tray icon where a tray
// exists (closing the window then keeps sharing there), the window's remembered size, the
// desktop notifications.
#pragma once

#include <QIcon>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>

class Desktop;
class Dialogs;
class QSettings;
class QSystemTrayIcon;
class QWidget;
class ServerModel;

// The app's icon from PNGs built into the program: it never depends on an icon theme or an
// image plugin being there.
QIcon appIcon();

// One running app per user session, met through a local socket in $XDG_RUNTIME_DIR.
class SingleInstance final : public QObject {
    Q_OBJECT
  public:
    // $XDG_RUNTIME_DIR/pellorin-app.socket; without XDG_RUNTIME_DIR, a per-user name in the
    // temporary folder.
    static QString socketPath();
    // Asks an app already running to come forward; true when one answered (this one should end).
    static bool forwardToRunning(const QString& socket = socketPath());

    explicit SingleInstance(QObject* parent = nullptr) : QObject(parent) {}
    // Starts answering later launches; a socket left behind by an app that crashed is replaced.
    bool listen(const QString& socket = socketPath());

  signals:
    // A later launch asked for the window.
    void activationRequested();

  private:
    QLocalServer server_;
};

class AppShell final : public QObject {
    Q_OBJECT
  public:
    // `window` is the top-level window; everything passed in must outlive the shell. The tray
    // shows `icon`; without an icon that can be drawn there is no tray icon, and closing the
    // window closes it as without a tray, never hiding a running app out of reach.
    AppShell(ServerModel& model, QWidget& window, Desktop& desktop, Dialogs& dialogs,
             QSettings& settings, const QIcon& icon = appIcon(), QObject* parent = nullptr);
    ~AppShell() override;

    // Shows the window, unless `autostart` and a tray holds the app (then it shares from there).
    // Never starts hidden without a tray.
    void start(bool autostart);
    void showWindow();
    bool hasTrayIcon() const { return tray_ != nullptr; }
    QSystemTrayIcon* trayIcon() const { return tray_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void makeTray(const QIcon& icon);
    void saveGeometry();

    ServerModel& model_;
    QWidget& window_;
    Desktop& desktop_;
    Dialogs& dialogs_;
    QSettings& settings_;
    QSystemTrayIcon* tray_ = nullptr;
};
