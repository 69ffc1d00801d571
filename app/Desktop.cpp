/*
 * Sends notifications over the session bus and turns a click on their action into a reveal in the
 * file manager. The constructor subscribes to the server's two signals and asks what it can do;
 * notify() then sends a message and, once the reply brings the id, keeps the file's path in
 * reveals_ under that id. ActionInvoked looks the path up there, and NotificationClosed drops it
 * so the hash does not grow with each notification.
 */
#include "Desktop.hpp"

#include "Dialogs.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const QString showAction = QStringLiteral("show-in-folder");
}  // namespace

FreedesktopDesktop::FreedesktopDesktop(Dialogs& dialogs, QObject* parent)
    : QObject(parent), dialogs_(dialogs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a bus nothing is subscribed and actions_ stays false; notify() makes the same check
    // for itself.
    if (!bus.isConnected()) return;
    bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                SLOT(actionInvoked(uint, QString)));
    bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                SLOT(notificationClosed(uint, uint)));
    // Asked once, without waiting: a notification sent before the answer just has no action.
    auto* watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(QDBusMessage::createMethodCall(service, path, interface,
                                                     QStringLiteral("GetCapabilities")),
                      5000),
        this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QStringList> reply = *w;
        if (!reply.isError()) actions_ = reply.value().contains(QStringLiteral("actions"));
        w->deleteLater();
    });
}

bool FreedesktopDesktop::hasSystemTray() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void FreedesktopDesktop::notify(const Notification& notification) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QStringList actions;
    const bool offerReveal = actions_ && !notification.revealPath.isEmpty();
    if (offerReveal) actions << showAction << QStringLiteral("Show in Folder");
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // The D-Bus signature fixes the order and the types, hence the explicit uint and int. Id 0
    // replaces no earlier notification, and -1 leaves the display time to the server.
    call << QStringLiteral("Pellorin") << uint(0) << QStringLiteral("pellorin")
         << notification.summary << notification.body << actions
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("pellorin-app")}}
         << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, offerReveal, file = notification.revealPath](QDBusPendingCallWatcher* w) {
                const QDBusPendingReply<uint> reply = *w;
                // The id exists only once the server has replied, so the path is captured by
                // value: the caller's notification may be gone by then.
                if (offerReveal && !reply.isError()) reveals_.insert(reply.value(), file);
                w->deleteLater();
            });
}

void FreedesktopDesktop::actionInvoked(uint id, const QString& action) {
    const auto found = reveals_.constFind(id);
    // The signal can be about another application's notification, so an id not in reveals_ is
    // passed over.
    if (found == reveals_.constEnd() || action != showAction) return;
    dialogs_.reveal(*found);
}

void FreedesktopDesktop::notificationClosed(uint id, uint) {
    reveals_.remove(id);
}
