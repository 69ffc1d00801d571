/*
 * Runs the real Qt dialogs with no user present. A modal dialog blocks its caller, so a test first
 * queues an answer with whenModal, then makes the blocking call; the answer runs inside the
 * dialog's own event loop, notes what the window shows and dismisses it. The noted values are
 * compared once the call has returned. The alert about a missing file manager is found by polling
 * the top-level windows instead, after the environment has been changed so that nothing can open
 * the folder.
 */
#include "Dialogs.hpp"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

// Lets the enum travel in a QVariant, which the "purpose" column and its QFETCH rely on.
Q_DECLARE_METATYPE(Dialogs::FolderPurpose)

namespace {

// Runs `answer` on the modal window as soon as it is up.
void whenModal(std::function<void(QWidget*)> answer) {
    // The timer fires only once an event loop runs, and that loop is the one the dialog starts, so
    // whenModal has to come before the dialog call. `answer` is copied because whenModal has
    // returned by then; what it captured by reference still lives, as the test is blocked in the
    // dialog.
    QTimer::singleShot(0, [answer] {
        QWidget* modal = QApplication::activeModalWidget();
        // A failed QVERIFY returns from this lambda only; the test function itself carries on.
        QVERIFY(modal);
        answer(modal);
    });
}

}  // namespace

class DialogsTest : public QObject {
    Q_OBJECT

  private slots:
    void chooserSaysWhatTheFolderIsFor_data() {
        QTest::addColumn<Dialogs::FolderPurpose>("purpose");
        QTest::addColumn<QString>("expectedTitle");
        QTest::addColumn<QString>("expectedAccept");
        QTest::newRow("share") << Dialogs::FolderPurpose::share
                               << "Choose the folder to share with your BlackBerry (read-only)."
                               << "Share";
        QTest::newRow("received files") << Dialogs::FolderPurpose::receivedFiles
                                        << "Choose where files received from the phone are saved."
                                        << "Save Here";
    }
    void chooserSaysWhatTheFolderIsFor() {
        QFETCH(Dialogs::FolderPurpose, purpose);
        QFETCH(QString, expectedTitle);
        QFETCH(QString, expectedAccept);
        QTemporaryDir start;
        QtDialogs dialogs;
        QString title;
        QString accept;
        // Starts as something other than Directory, so the comparison below can pass only if the
        // answer really ran.
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        QString directory;
        whenModal([&](QWidget* modal) {
            auto* chooser = qobject_cast<QFileDialog*>(modal);
            QVERIFY(chooser);
            title = chooser->windowTitle();
            accept = chooser->labelText(QFileDialog::Accept);
            mode = chooser->fileMode();
            directory = chooser->directory().absolutePath();
            chooser->reject();
        });
        // Blocks until the queued answer has rejected the chooser, so the captured values are
        // filled in for the comparisons that follow. A rejected chooser gives no folder.
        QCOMPARE(dialogs.chooseFolder(purpose, start.path()), std::nullopt);
        QCOMPARE(title, expectedTitle);
        QCOMPARE(accept, expectedAccept);
        QCOMPARE(mode, QFileDialog::Directory);
        QCOMPARE(directory, QDir(start.path()).absolutePath());
    }

    void chooserGivesTheChosenFolder() {
        QTemporaryDir start;
        // The folder has to exist before it can be selected and accepted as a directory.
        QDir(start.path()).mkdir("Pictures");
        const QString pictures = QDir(start.path()).absoluteFilePath("Pictures");
        QtDialogs dialogs;
        whenModal([&](QWidget* modal) {
            auto* chooser = qobject_cast<QFileDialog*>(modal);
            QVERIFY(chooser);
            chooser->selectFile(pictures);
            // QFileDialog declares accept as protected, but it is a slot, so it can be called by
            // name through the meta-object.
            QMetaObject::invokeMethod(chooser, "accept");
        });
        QCOMPARE(dialogs.chooseFolder(Dialogs::FolderPurpose::share, start.path()), pictures);
    }

    void showInFolderSaysSoWhenNoFileManagerOpens_data() {
        QTest::addColumn<bool>("opener");
        QTest::newRow("nothing to open with") << false;
        QTest::newRow("an opener that finds no method") << true;
    }
    void showInFolderSaysSoWhenNoFileManagerOpens() {
        QFETCH(bool, opener);
        // No session bus, and on the PATH nothing or an xdg-open that fails as it does on a
        // desktop without a file manager.
        QTemporaryDir bin;
        if (opener) {
            QFile script(bin.filePath("xdg-open"));
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(
                "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n");
            script.close();
            // A PATH lookup finds only executable files, so without this the row would behave like
            // the one with no opener.
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // The environment belongs to the whole process, so both values are kept and put back at
        // the end for the tests that follow.
        const QByteArray path = qgetenv("PATH");
        const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        // A PATH holding just this folder is enough for the script: /bin/sh is given by its full
        // path, and echo and exit are built into the shell.
        qputenv("PATH", opener ? bin.path().toLocal8Bit() : QByteArray("/nonexistent"));
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        QTemporaryDir folder;
        QtDialogs dialogs;
        // Only the path is built here; photo.jpg itself is not created.
        dialogs.reveal(folder.filePath("photo.jpg"));
        QMessageBox* alert = nullptr;
        // Run again and again by QTRY_VERIFY, which handles events between tries, so an alert that
        // appears late is still found. It leaves the window in `alert` for the checks below.
        const auto shown = [&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (window->objectName() == "revealFailure" && window->isVisible())
                    alert = qobject_cast<QMessageBox*>(window);
            }
            return alert != nullptr;
        };
        QTRY_VERIFY(shown());
        QCOMPARE(alert->text(), QtDialogs::revealFailureText(folder.filePath("photo.jpg")));
        // The text above is compared with the function that makes it, so a fixed phrase is checked
        // as well.
        QVERIFY(alert->text().contains("No file manager could be opened"));
        alert->close();
        qputenv("PATH", path);
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    }

    void forgetAlertOnlyYesForgets_data() {
        // Either the text of the button to click, or a key: empty stands for Escape and a line
        // break for Return.
        QTest::addColumn<QString>("press");
        QTest::addColumn<bool>("forget");
        QTest::newRow("forget") << "Forget Phones" << true;
        QTest::newRow("cancel") << "Cancel" << false;
        QTest::newRow("escape") << "" << false;
        // Return takes the default button, which must be the safe one.
        QTest::newRow("return") << "\n" << false;
    }
    void forgetAlertOnlyYesForgets() {
        QFETCH(QString, press);
        QFETCH(bool, forget);
        QtDialogs dialogs;
        QStringList buttons;
        QString message;
        QString informative;
        QString defaultButton;
        whenModal([&](QWidget* modal) {
            auto* alert = qobject_cast<QMessageBox*>(modal);
            QVERIFY(alert);
            message = alert->text();
            informative = alert->informativeText();
            defaultButton = alert->defaultButton()->text();
            // The loop goes on after a click, so `buttons` ends up with the full list whichever
            // button is pressed.
            for (QAbstractButton* button : alert->buttons()) {
                buttons << button->text();
                if (button->text() == press) button->click();
            }
            if (press.isEmpty()) QTest::keyClick(alert, Qt::Key_Escape);
            if (press == "\n") QTest::keyClick(alert, Qt::Key_Return);
        });
        QCOMPARE(dialogs.confirmForget(), forget);
        QCOMPARE(message, "Forget all paired phones?");
        QCOMPARE(informative,
                 "Each phone will need the pairing code again before it can download.");
        QCOMPARE(defaultButton, "Cancel");
        // Checks presence and not order, because QMessageBox arranges its buttons differently per
        // platform.
        QVERIFY(buttons.contains("Forget Phones") && buttons.contains("Cancel"));
    }
};

// Supplies main() with the application object that widgets need. The .moc include below it is
// required because a Q_OBJECT class defined in a .cpp file needs its generated code in the same
// file.
QTEST_MAIN(DialogsTest)
#include "DialogsTest.moc"
