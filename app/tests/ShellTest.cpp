// The application around the window: one instance, closing with and without a tray, the
// notifications it sends, and the login autostart entry. The desktop is a made-up one.
#include "AppShell.hpp"
#include "AppTestSupport.hpp"
#include "Autostart.hpp"
#include "ContentView.hpp"
#include "Desktop.hpp"

#include "TestSupport.hpp"
#include "UploadClient.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QtTest>

using apptest::Environment;
using Progress = transfercore::ServerEvent::Progress;

namespace {

// Runs the application shell over a desktop double that records notifications instead of showing
// them, and checks what closing, the tray, autostart and a second launch lead to. Most tests build
// a Shell, which starts a model on a free port and then puts the AppShell over a bare window;
// closing that window goes through the AppShell, which refuses, hides or lets go. Dialog answers
// are set beforehand and the questions asked are read back afterwards. Uploads and the second
// launch go through real sockets, so their results are waited for on the event loop.
class FakeDesktop final : public Desktop {
  public:
    bool tray = false;
    QList<Notification> sent;
    bool hasSystemTray() const override { return tray; }
    void notify(const Notification& notification) override { sent << notification; }
    // Keeps the order of sending, so comparing the whole list catches a missing notification as
    // well as an extra one.
    QStringList summaries() const {
        QStringList out;
        for (const Notification& n : sent) out << n.summary;
        return out;
    }
};

// The model, a window and the shell over them, with or without a tray.
struct Shell {
    // The tray flag has to be set before the AppShell is built: tests read hasTrayIcon() straight
    // after construction, before start().
    explicit Shell(bool tray, const QIcon& icon = appIcon()) {
        desktop.tray = tray;
        model = env.makeModelWithFolder();
        model->setPortText(QString::number(apptest::freePort()));
        model->start();
        shell =
            std::make_unique<AppShell>(*model, window, desktop, env.dialogs, *env.settings, icon);
    }
    // Puts a report straight into the list, with no network traffic: 0 of 100 bytes at time 0.
    // Nothing ends it later, so one transfer stays in flight for the rest of the test.
    void startTransfer() {
        model->transfers()->apply({"download-1", Progress::Direction::download, "a.bin",
                                   "127.0.0.1", "Q10", 0, 100, Progress::Stage::started},
                                  0);
    }
    // Members are destroyed in reverse order, so the shell goes first, while the window, model,
    // desktop and environment it was given still exist.
    Environment env;
    FakeDesktop desktop;
    std::unique_ptr<ServerModel> model;
    QWidget window;
    std::unique_ptr<AppShell> shell;
};

// Pairs over HTTP as a phone named Q10. The code goes into the query unescaped, and the JSON reply
// carries the token that uploads need.
testsupport::Response pair(std::uint16_t port, const QString& code) {
    return testsupport::request(port, "POST",
                                "/api/pair?code=" + code.toStdString() + "&device=Q10");
}

}  // namespace

class ShellTest : public QObject {
    Q_OBJECT

  private slots:
    // Test mode points Qt's standard writable locations at test directories, away from the user's
    // own files.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void closingWithoutATrayAsksWhileATransferIsInFlight() {
        Shell s(/*tray=*/false);
        QVERIFY(!s.shell->hasTrayIcon());
        s.shell->start(/*autostart=*/false);
        QVERIFY(s.window.isVisible());
        s.startTransfer();

        // The answer must be in place before close(), which asks and acts on it within the same
        // call.
        s.env.dialogs.quitAnswer = false;
        QVERIFY(!s.window.close());
        QVERIFY(s.window.isVisible());
        // Each question is recorded with the number of transfers in flight, so one transfer gives
        // {1}, and asking again on the next close gives {1, 1}.
        QCOMPARE(s.env.dialogs.quitQuestions, QList<int>{1});

        s.env.dialogs.quitAnswer = true;
        QVERIFY(s.window.close());
        QCOMPARE(s.env.dialogs.quitQuestions, (QList<int>{1, 1}));
        // Nothing in flight: it closes without a question.
        Shell idle(false);
        idle.shell->start(false);
        QVERIFY(idle.window.close());
        QVERIFY(idle.env.dialogs.quitQuestions.isEmpty());
        QVERIFY(idle.desktop.sent.isEmpty());
    }

    void closingWithATrayKeepsSharingAndSaysSoOnce() {
        Shell s(/*tray=*/true);
        QVERIFY(s.shell->hasTrayIcon());
        // With this flag on, Qt would end the application when its last window closes, and sharing
        // would end with it.
        QVERIFY(!QApplication::quitOnLastWindowClosed());
        s.shell->start(false);
        s.startTransfer();
        // close() returns false here although the window disappears: the close is refused and the
        // window hidden instead.
        QVERIFY(!s.window.close());
        QVERIFY(s.window.isHidden());
        QVERIFY(s.model->running());
        QVERIFY(s.env.dialogs.quitQuestions.isEmpty());
        s.shell->showWindow();
        QVERIFY(s.window.isVisible());
        // This is the second close after the window was brought back, yet the list below still
        // holds a single summary.
        s.window.close();
        QCOMPARE(s.desktop.summaries(), QStringList{"Pellorin is still sharing"});

        // The tray's menu starts and stops sharing.
        auto* sharing = s.shell->trayIcon()->contextMenu()->findChild<QAction*>("trayShareAction");
        QVERIFY(sharing);
        QCOMPARE(sharing->text(), "Stop Sharing");
        // With the transfer still under way, it asks first, as the window's button does.
        sharing->trigger();
        // The preset answer to the stop question is no, so the first trigger records the question
        // and leaves the server running.
        QCOMPARE(s.env.dialogs.stopQuestions, QList<int>{1});
        QVERIFY(s.model->running());
        s.env.dialogs.stopAnswer = true;
        sharing->trigger();
        QVERIFY(!s.model->running());
        QCOMPARE(sharing->text(), "Start Sharing");
    }

    void closingToTheTrayKeepsQuietWithNotificationsOff() {
        Shell s(/*tray=*/true);
        // Has to come before the close, since the notice would be sent during it.
        s.model->setNotifications(false);
        s.shell->start(false);
        QVERIFY(!s.window.close());
        QVERIFY(s.window.isHidden());
        QVERIFY(s.desktop.sent.isEmpty());
    }

    void theTrayIconIsNeverBlankAndWithoutOneCloseDoesNotHide() {
        // The built-in icon draws at every tray size without any image plugin.
        for (const int side : {16, 22, 24, 32, 48}) {
            const QImage image = appIcon().pixmap(QSize(side, side)).toImage();
            QVERIFY2(!image.isNull(), qPrintable(QString::number(side)));
            // An opaque centre pixel, such as (8, 8) at size 16, shows that something was really
            // drawn; an image that is merely not null could still be transparent.
            QVERIFY(qAlpha(image.pixel(side / 2, side / 2)) == 255);
        }
        // The desktop offers a tray, but an empty icon counts as having none, so close() really
        // closes the window instead of hiding it where nobody could find it.
        Shell s(/*tray=*/true, QIcon());
        QVERIFY(!s.shell->hasTrayIcon());
        QVERIFY(QApplication::quitOnLastWindowClosed());
        s.shell->start(false);
        QVERIFY(s.window.close());
        QVERIFY(s.desktop.sent.isEmpty());
    }

    void autostartGoesToTheTrayOnlyWhereThereIsOne() {
        Shell tray(true);
        tray.shell->start(/*autostart=*/true);
        QVERIFY(tray.window.isHidden());
        QVERIFY(tray.model->running());
        Shell none(false);
        none.shell->start(/*autostart=*/true);
        // Without a tray icon a hidden window would leave no way back to it, so autostart shows
        // it.
        QVERIFY(none.window.isVisible());
    }

    void windowSizeIsRememberedAcrossLaunches() {
        Environment env;
        FakeDesktop desktop;
        auto model = env.makeModel();
        {
            QWidget window;
            AppShell shell(*model, window, desktop, env.dialogs, *env.settings);
            shell.start(false);
            window.resize(700, 480);
            // Lets pending show and resize events arrive before the window closes.
            QCoreApplication::processEvents();
            window.close();
        }
        QWidget window;
        AppShell shell(*model, window, desktop, env.dialogs, *env.settings);
        // Checked without calling start(): the size is already restored when the shell is
        // constructed, from the settings both shells share.
        QCOMPARE(window.size(), QSize(700, 480));
    }

    void notificationsForReceivedFilesAndPairingsUnlessTurnedOff() {
        Shell s(false);
        s.model->setUploads(true);
        QVERIFY(s.model->running());
        const std::uint16_t port = *s.model->port();
        const testsupport::UploadClient client{
            port, pair(port, s.model->code()).json()["token"].get<std::string>()};
        // Waiting for the pairing notice first fixes its place at index 0, so the received file is
        // at index 1 below.
        QTRY_COMPARE(s.desktop.summaries(), QStringList{"Paired Q10"});
        QCOMPARE(client.sendFile("0123456789abcdef", "photo.jpg", "picture", 3).status, 200);
        QTRY_COMPARE(s.desktop.sent.size(), 2);
        QCOMPARE(s.desktop.sent[1].summary, "Received photo.jpg from Q10");
        QCOMPARE(s.desktop.sent[1].revealPath, s.env.share + "/From BlackBerry/photo.jpg");

        s.model->setNotifications(false);
        QCOMPARE(s.env.settings->value("notifications").toBool(), false);
        QCOMPARE(client.sendFile("0123456789abcdee", "two.jpg", "picture", 3).status, 200);
        // A notification that must not come can't be waited for. The second row shows that the
        // upload's report has arrived, and one more round of events gives a stray notification its
        // chance before the count is compared.
        QTRY_COMPARE(s.model->transfers()->rowCount(), 2);
        QCoreApplication::processEvents();
        QCOMPARE(s.desktop.sent.size(), 2);
    }

    void startAtLoginWritesAndRemovesTheAutostartEntry() {
        QTemporaryDir config;
        // Moves the autostart folder into a temporary directory, so the user's own login entries
        // stay untouched.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        const QString entry = config.path() + "/autostart/pellorin-app.desktop";
        QCOMPARE(autostart::entryPath(), entry);

        Environment env;
        auto model = env.makeModel();
        ContentView view(*model, env.dialogs);
        auto* check = view.findChild<QCheckBox*>("autostartCheck");
        QVERIFY(check && !check->isChecked());
        // One click has to reach the checkbox, the model and the file on disk, and each is checked
        // in turn.
        check->click();
        QVERIFY(check->isChecked());
        QVERIFY(model->autostartOn());
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        // This test is no installed program: the entry starts this very build.
        QVERIFY2(text.contains("\nExec=\"" + QCoreApplication::applicationFilePath().toUtf8() +
                               "\" --autostart\n"),
                 text.constData());
        QVERIFY(text.contains("\nType=Application\n"));

        check->click();
        QVERIFY(!check->isChecked());
        QVERIFY(!QFile::exists(entry));
        qunsetenv("XDG_CONFIG_HOME");
    }

    void theAutostartEntryRunsTheInstalledProgramOnlyWhenItIsTheOneRunning() {
        QTemporaryDir dir;
        const QString installed = dir.filePath("bin/pellorin-app");
        // The space calls for quoting and the dollar sign for a backslash, as a plain $HOME could
        // be taken for a variable.
        const QString build = dir.filePath("build $HOME/app/pellorin-app");
        for (const QString& path : {installed, build}) {
            QDir().mkpath(QFileInfo(path).path());
            // Opening for writing creates an empty file; the temporary QFile closes it at the end
            // of the statement.
            QFile(path).open(QIODevice::WriteOnly);
        }
        // The running program is the installed one, so its bare name is enough. Any other build is
        // named by its full quoted path, whether or not an installed program exists.
        QCOMPARE(autostart::execLine(installed, installed), "pellorin-app --autostart");
        QCOMPARE(autostart::execLine(build, installed),
                 "\"" + dir.path() + "/build \\$HOME/app/pellorin-app\" --autostart");
        QCOMPARE(autostart::execLine(build, QString()),
                 "\"" + dir.path() + "/build \\$HOME/app/pellorin-app\" --autostart");
        // The entry's own string rules double that backslash once more.
        QVERIFY(autostart::entryText(build, installed)
                    .contains("\nExec=\"" + dir.path().toUtf8() +
                              "/build \\\\$HOME/app/pellorin-app\" --autostart\n"));
    }

    void aSecondLaunchBringsTheFirstForwardAndEnds() {
        QTemporaryDir runtime;
        const QString socket = runtime.path() + "/pellorin-app.socket";
        // Nobody listens yet, so forwarding reports false.
        QVERIFY(!SingleInstance::forwardToRunning(socket));

        // A socket file left by an app that crashed is taken over.
        QFile(socket).open(QIODevice::WriteOnly);
        SingleInstance first;
        QVERIFY(first.listen(socket));
        QSignalSpy asked(&first, &SingleInstance::activationRequested);

        QTemporaryDir home;
        QProcess second;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The second process looks for the socket in this directory, so it must be the one where
        // the first is listening.
        environment.insert("XDG_RUNTIME_DIR", runtime.path());
        environment.insert("XDG_CONFIG_HOME", home.path() + "/config");
        environment.insert("XDG_DATA_HOME", home.path() + "/data");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        second.setProcessEnvironment(environment);
        second.start(PELLORIN_APP_BINARY, {});
        QVERIFY(second.waitForStarted());
        // The first answers on this thread's event loop while the second waits for it.
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 15000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(asked.size(), 1);
        // It opened no window and no server of its own: nothing was written where it keeps
        // its state.
        QVERIFY(!QFile::exists(home.path() + "/data/Pellorin/paired.txt"));
    }
};

// QTEST_MAIN creates the QApplication that the windows and the tray icon need.
QTEST_MAIN(ShellTest)
#include "ShellTest.moc"
