// What the app asks of the desktop beyond its window: whether there is a system tray, and
// notifications. Behind an interface so the shell can be driven in tests with a made-up desktop.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class Dialogs;

struct Notification {
    QString summary;
    QString body;
    // A file the notification offers to show in the file manager; empty for none.
    QString revealPath;
};

class Desktop {
  public:
    virtual ~Desktop() = default;
    // Whether a system tray can hold the app's icon now.
    virtual bool hasSystemTray() const = 0;
    // Shows a notification; never blocks and reports nothing.
    virtual void notify(const Notification& notification) = 0;
};

// The real desktop: QSystemTrayIcon's view of the tray, and org.freedesktop.Notifications on the
// session bus, with a "Show in Folder" action where the notification server has actions.
class FreedesktopDesktop final : public QObject, public Desktop {
    Q_OBJECT
  public:
    // `dialogs` reveals files for the action and must outlive this.
    explicit FreedesktopDesktop(Dialogs& dialogs, QObject* parent = nullptr);

    bool hasSystemTray() const override;
    void notify(const Notification& notification) override;

  private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

  private:
    Dialogs& dialogs_;
    bool actions_ = false;          // the server said it shows actions
    QHash<uint, QString> reveals_;  // notification id -> file its action shows
};
