/*
 * Asks the user questions with modal dialogs that live on the stack, while reveal() returns at
 * once and works through a chain of fallbacks: the file manager's D-Bus call, then opening the
 * containing folder, then an alert. The steps of that chain run after reveal() has returned, so
 * they carry a copy of the path and a QPointer to the window, which turns null if the window is
 * destroyed in the meantime.
 */
#include "Dialogs.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>

std::optional<QString> QtDialogs::chooseFolder(FolderPurpose purpose, const QString& startIn) {
    QFileDialog dialog(window_);
    // A file dialog has no message line of its own; the title carries it.
    const bool share = purpose == FolderPurpose::share;
    dialog.setWindowTitle(
        share ? QStringLiteral("Choose the folder to share with your BlackBerry (read-only).")
              : QStringLiteral("Choose where files received from the phone are saved."));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept,
                        share ? QStringLiteral("Share") : QStringLiteral("Save Here"));
    if (!startIn.isEmpty()) dialog.setDirectory(startIn);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    // An accepted dialog with no usable selection counts as a cancel, so callers that get a value
    // get a non-empty path.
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
    QPushButton* forget =
        alert.addButton(QStringLiteral("Forget Phones"), QMessageBox::DestructiveRole);
    QPushButton* cancel = alert.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return on a destructive question keeps the phones.
    alert.setDefaultButton(cancel);
    alert.exec();
    // Comparing with the one button that means yes makes every other way of closing the box a no.
    return alert.clickedButton() == forget;
}

QString QtDialogs::revealFailureText(const QString& path) {
    return QStringLiteral("No file manager could be opened to show %1.").arg(path);
}

namespace {
// Opening the folder is the last resort; when even that fails the user is told, not left
// wondering why the click did nothing.
void sayRevealFailed(const QString& path, QPointer<QWidget> window) {
    // On the heap because open() returns at once; WA_DeleteOnClose frees it when the user closes
    // it. If the window is already gone the QPointer passes null and the alert stands on its own.
    auto* alert = new QMessageBox(QMessageBox::Information, QStringLiteral("Show in Folder"),
                                  QtDialogs::revealFailureText(path), QMessageBox::Ok, window);
    alert->setObjectName(QStringLiteral("revealFailure"));
    alert->setTextFormat(Qt::PlainText);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
}

void openParent(const QString& path, QPointer<QWidget> window) {
    // The last path component is dropped, so /a/b.txt gives /a. A folder is treated the same way:
    // /a/b also opens /a, where b can be seen.
    const QString folder = QFileInfo(path).absolutePath();
    // QDesktopServices reports only that xdg-open started, not that it found anything to open
    // the folder with ("no method available"), so its exit status is waited for here. The
    // process is left without a parent: an opener that waits for the file manager must not
    // take it down with the app.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        // Without xdg-open there is no process to wait for, so the result of openUrl is the only
        // sign of failure to go by.
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) sayRevealFailed(path, window);
        return;
    }
    auto* process = new QProcess;
    process->setProgram(opener);
    process->setArguments({folder});
    // The opener and whatever it launches would otherwise write into the app's own output.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // The process is its own context object and is deleted by its handlers, since it has no parent
    // to do it. A process that never started does not emit finished, so the errorOccurred handler
    // below covers that case.
    QObject::connect(process, &QProcess::finished, process,
                     [process, path, window](int code, QProcess::ExitStatus status) {
                         if (status != QProcess::NormalExit || code != 0)
                             sayRevealFailed(path, window);
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, path, window](QProcess::ProcessError error) {
                         // A crash emits errorOccurred and finished both. Leaving it to the
                         // finished handler gives one alert and one deleteLater() per process.
                         if (error != QProcess::FailedToStart) return;
                         sayRevealFailed(path, window);
                         process->deleteLater();
                     });
    process->start();
}
}  // namespace

void QtDialogs::reveal(const QString& path) {
    const QUrl item = QUrl::fromLocalFile(path);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // No bus means no file manager to ask, so the chain starts at its second step.
    if (!bus.isConnected()) return openParent(path, window_);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs, so the single file is wrapped in one.
    call << QStringList{item.toString()} << QString();
    // Asynchronous, so a file manager that is slow to start never freezes the window; without
    // one, opening the containing folder is the next best thing.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // The watcher has no parent and the lambda does not capture this, so the answer is still
    // handled if the dialogs object is gone by then. The watcher deletes itself at the end.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [path, window = window_](QDBusPendingCallWatcher* w) {
                         // A missing service, a refusal and no answer within 5000 ms all arrive
                         // here as an error.
                         if (w->isError()) openParent(path, window);
                         w->deleteLater();
                     });
}

// The count only chooses the wording: 1 gives the singular sentence, 3 gives "3 transfers are
// still under way". Whether there is anything to ask about is for the caller to check first.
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
    // Return keeps the transfers going, as Cancel does in confirmForget().
    alert.setDefaultButton(stay);
    alert.exec();
    return alert.clickedButton() == quit;
}

// Same shape as the quit question, but for ServerModel::stopAsking(), which calls it only with at
// least one transfer in flight.
bool QtDialogs::confirmStopDuringTransfers(int transfers) {
    QMessageBox alert(window_);
    alert.setIcon(QMessageBox::Warning);
    alert.setTextFormat(Qt::PlainText);
    alert.setText(transfers == 1
                      ? QStringLiteral("A transfer is still under way. Stop sharing anyway?")
                      : QStringLiteral("%1 transfers are still under way. Stop sharing anyway?")
                            .arg(transfers));
    alert.setInformativeText(QStringLiteral("Stopping cuts the phone off in the middle."));
    QPushButton* stop =
        alert.addButton(QStringLiteral("Stop Sharing"), QMessageBox::DestructiveRole);
    QPushButton* stay = alert.addButton(QStringLiteral("Keep Sharing"), QMessageBox::RejectRole);
    alert.setDefaultButton(stay);
    alert.exec();
    return alert.clickedButton() == stop;
}

// Returns the text as typed, possibly empty or padded with spaces; ServerModel::renamePhone()
// trims it and ignores an empty name.
std::optional<QString> QtDialogs::askPhoneName(const QString& current) {
    QInputDialog dialog(window_);
    dialog.setWindowTitle(QStringLiteral("Rename Phone"));
    dialog.setLabelText(QStringLiteral("A name you will recognise this phone by:"));
    dialog.setTextValue(current);
    dialog.setOkButtonText(QStringLiteral("Rename"));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
}
