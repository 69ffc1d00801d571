#include "Dialogs.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

std::optional<QString> QtDialogs::chooseFolder(const QString& startIn) {
    QFileDialog dialog(window_);
    // A file dialog has no message line of its own; the title carries it.
    dialog.setWindowTitle(
        QStringLiteral("Choose the folder to share with your BlackBerry (read-only)."));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Share"));
    if (!startIn.isEmpty()) dialog.setDirectory(startIn);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return chosen.first();
}

bool QtDialogs::confirmForget() {
    QMessageBox alert(window_);
    alert.setIcon(QMessageBox::Warning);
    alert.setTextFormat(Qt::PlainText);
    alert.setText(QStringLiteral("Forget all paired phones?"));
    alert.setInformativeText(
        QStringLiteral("Each phone will need the pairing code again before it can download."));
    QPushButton* forget = alert.addButton(QStringLiteral("Forget Phones"), QMessageBox::AcceptRole);
    alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert.setDefaultButton(forget);
    alert.exec();
    return alert.clickedButton() == forget;
}

void QtDialogs::reveal(const QString& path) {
    const QUrl item = QUrl::fromLocalFile(path);
    const QUrl parent = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(parent);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{item.toString()} << QString();
    // Asynchronous, so a file manager that is slow to start never freezes the window; without
    // one, opening the containing folder is the next best thing.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [parent](QDBusPendingCallWatcher* w) {
                         if (w->isError()) QDesktopServices::openUrl(parent);
                         w->deleteLater();
                     });
}

bool QtDialogs::confirmQuitDuringTransfers(int transfers) {
    QMessageBox alert(window_);
    alert.setIcon(QMessageBox::Warning);
    alert.setTextFormat(Qt::PlainText);
    alert.setText(
        transfers == 1
            ? QStringLiteral("A transfer is still under way. Quit anyway?")
            : QStringLiteral("%1 transfers are still under way. Quit anyway?").arg(transfers));
    alert.setInformativeText(
        QStringLiteral("Quitting stops sharing and cuts the phone off in the middle."));
    QPushButton* quit = alert.addButton(QStringLiteral("Quit"), QMessageBox::DestructiveRole);
    QPushButton* stay = alert.addButton(QStringLiteral("Keep Sharing"), QMessageBox::RejectRole);
    alert.setDefaultButton(stay);
    alert.exec();
    return alert.clickedButton() == quit;
}
