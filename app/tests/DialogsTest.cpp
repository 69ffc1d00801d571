#include "Dialogs.hpp"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

// Runs `answer` on the modal window as soon as it is up.
void whenModal(std::function<void(QWidget*)> answer) {
    QTimer::singleShot(0, [answer] {
        QWidget* modal = QApplication::activeModalWidget();
        QVERIFY(modal);
        answer(modal);
    });
}

}  // namespace

class DialogsTest : public QObject {
    Q_OBJECT

  private slots:
    void chooserAsksForOneFolderWithShare() {
        QTemporaryDir start;
        QtDialogs dialogs;
        QString title;
        QString accept;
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
        QCOMPARE(dialogs.chooseFolder(start.path()), std::nullopt);
        QCOMPARE(title, "Choose the folder to share with your BlackBerry (read-only).");
        QCOMPARE(accept, "Share");
        QCOMPARE(mode, QFileDialog::Directory);
        QCOMPARE(directory, QDir(start.path()).absolutePath());
    }

    void chooserGivesTheChosenFolder() {
        QTemporaryDir start;
        QDir(start.path()).mkdir("Pictures");
        const QString pictures = QDir(start.path()).absoluteFilePath("Pictures");
        QtDialogs dialogs;
        whenModal([&](QWidget* modal) {
            auto* chooser = qobject_cast<QFileDialog*>(modal);
            QVERIFY(chooser);
            chooser->selectFile(pictures);
            QMetaObject::invokeMethod(chooser, "accept");
        });
        QCOMPARE(dialogs.chooseFolder(start.path()), pictures);
    }

    void forgetAlertOnlyYesForgets_data() {
        QTest::addColumn<QString>("press");
        QTest::addColumn<bool>("forget");
        QTest::newRow("forget") << "Forget Phones" << true;
        QTest::newRow("cancel") << "Cancel" << false;
        QTest::newRow("escape") << "" << false;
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
            for (QAbstractButton* button : alert->buttons()) {
                buttons << button->text();
                if (button->text() == press) button->click();
            }
            if (press.isEmpty()) QTest::keyClick(alert, Qt::Key_Escape);
        });
        QCOMPARE(dialogs.confirmForget(), forget);
        QCOMPARE(message, "Forget all paired phones?");
        QCOMPARE(informative,
                 "Each phone will need the pairing code again before it can download.");
        QCOMPARE(defaultButton, "Forget Phones");
        QVERIFY(buttons.contains("Forget Phones") && buttons.contains("Cancel"));
    }
};

QTEST_MAIN(DialogsTest)
#include "DialogsTest.moc"
