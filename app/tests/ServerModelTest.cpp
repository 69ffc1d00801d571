/*
 * Checks ServerModel from both sides: through its own methods, and over HTTP on the loopback
 * interface as a phone would use it. Tests take a model from an Environment, which also holds the
 * settings, the state folder and the scripted dialog answers, so a second model made from it shows
 * what survived a restart. Direct calls on the model take effect at once, but what the server
 * reports reaches it through the Qt event loop, so those results are awaited with the QTRY macros.
 * The log is newest first: first() is the latest line.
 */
#include "AppTestSupport.hpp"

#include "TestSupport.hpp"
#include "UploadClient.hpp"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

using apptest::Environment;

namespace {

// The expected path has its symbolic links resolved, and the folder must exist, since
// canonicalFilePath gives an empty string otherwise. Both values go into one arg() call: with
// chained calls, a folder named "Other %2 folder" would have the port written into its name.
QString sharingLine(const QString& folder, std::uint16_t port) {
    return QStringLiteral("Sharing %1 on port %2")
        .arg(QFileInfo(folder).canonicalFilePath(), QString::number(port));
}

// Keeps the order of the log, newest line first, so expected lists read backwards in time.
QStringList texts(const ServerModel& model) {
    QStringList lines;
    for (const LogLine& line : model.log()) lines << line.text;
    return lines;
}

// Starts `model` on a free loopback port and gives the port.
std::uint16_t startOnFreePort(ServerModel& model) {
    const std::uint16_t port = apptest::freePort();
    model.setPortText(QString::number(port));
    // The model needs a folder by now. Whether the start worked is not checked here, so callers
    // find out from running() or from their requests.
    model.start();
    return port;
}

// Sends from 127.0.0.1. Code and device go into the URL unescaped, so both must be plain letters
// and digits. On success the JSON answer holds the phone's "token".
testsupport::Response pair(std::uint16_t port, const QString& code, const char* device = "Q10") {
    return testsupport::request(port, "POST",
                                "/api/pair?code=" + code.toStdString() + "&device=" + device);
}

// A wrong code from each of four loopback addresses: enough to pause pairing for every phone.
void guessFromFourAddresses(std::uint16_t port, const QString& code) {
    // Certain to differ from the real code: "000000", unless that is the code, and then "111111".
    const std::string wrong = code == "000000" ? "111111" : "000000";
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        // The fourth guess is still answered with 403. The pause it sets off shows only in the
        // next request, which gets 429 even with the right code.
        QCOMPARE(testsupport::requestFrom(from, port, "POST", "/api/pair?code=" + wrong).status,
                 403);
    }
}

}  // namespace

class ServerModelTest : public QObject {
    Q_OBJECT

  private slots:
    // Sends QStandardPaths to separate test locations, away from the user's own files.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void storedPortBecomesPortText_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("portText");
        QTest::newRow("absent") << QVariant() << "8642";
        QTest::newRow("zero") << QVariant(0) << "8642";
        QTest::newRow("negative") << QVariant(-5) << "8642";
        // Cut down to 16 bits, 70000 would become 4464, a usable port, so the value has to be
        // judged before it is narrowed.
        QTest::newRow("too large") << QVariant(70000) << "8642";
        QTest::newRow("not a number") << QVariant("many") << "8642";
        QTest::newRow("in range") << QVariant(2048) << "2048";
    }
    void storedPortBecomesPortText() {
        QFETCH(QVariant, stored);
        QFETCH(QString, portText);
        Environment env;
        // Written before the model is made, because the model reads its settings as it is built.
        // The invalid QVariant of the "absent" row leaves the key out altogether.
        if (stored.isValid()) env.settings->setValue("port", stored);
        auto model = env.makeModel();
        QCOMPARE(model->portText(), portText);
        QVERIFY(!model->running());
        // A bad stored port is replaced quietly; it is not reported as an error.
        QCOMPARE(model->error(), QString());
    }

    void rememberedChoicesAreRestoredAndFolderStartsSharing() {
        Environment env;
        const std::uint16_t port = apptest::freePort();
        env.settings->setValue("folder", env.share);
        env.settings->setValue("port", port);
        env.settings->setValue("uploads", true);
        auto model = env.makeModel();
        // No start() was called: a remembered folder that exists is enough to begin sharing when
        // the model is built.
        QVERIFY(model->running());
        QCOMPARE(model->folder(), env.share);
        QVERIFY(model->uploadsOn());
        QCOMPARE(model->code().size(), 6);
        // Exactly one line: switching uploads back on from the settings is not logged.
        QCOMPARE(texts(*model), QStringList{sharingLine(env.share, port)});
        const auto info = testsupport::request(port, "GET", "/api/info").json();
        QCOMPARE(info["uploads"], true);
        QCOMPARE(info["uploadFolder"], "From BlackBerry");
    }

    void rememberedFolderThatIsGoneIsIgnoredAndKept() {
        Environment env;
        const QString gone = env.makeFolder("Gone");
        env.settings->setValue("folder", gone);
        // The folder goes missing between storing the setting and building the model.
        QDir(gone).removeRecursively();
        auto model = env.makeModel();
        QVERIFY(!model->running());
        QCOMPARE(model->folder(), QString());
        QCOMPARE(model->error(), QString());
        QVERIFY(model->log().isEmpty());
        // The setting outlives the missing folder although folder() is empty, so the folder is
        // shared again if it is there at a later start.
        QCOMPARE(env.settings->value("folder").toString(), gone);
    }

    void parsePort_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("port");  // 0: no port
        QTest::newRow("plain") << "8080" << 8080;
        QTest::newRow("spaces around") << " 8080 " << 8080;
        // The em space is outside ASCII, so trimming has to know Unicode spaces.
        QTest::newRow("tab and em space") << "\t8080\u2003" << 8080;
        QTest::newRow("leading zero") << "08080" << 8080;
        QTest::newRow("plus sign") << "+8080" << 8080;
        QTest::newRow("highest") << "65535" << 65535;
        // Thirteen characters, yet a valid port: the value counts, not the length.
        QTest::newRow("many zeros") << "0000000000001" << 1;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("only spaces") << "   " << 0;
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("too large") << "65536" << 0;
        // Too large even for 64 bits, so digits must not be added up without an overflow check.
        QTest::newRow("far too large") << "99999999999999999999" << 0;
        QTest::newRow("trailing letter") << "80a" << 0;
        QTest::newRow("negative") << "-1" << 0;
        QTest::newRow("plus alone") << "+" << 0;
        QTest::newRow("two signs") << "++80" << 0;
        QTest::newRow("inner space") << "80 80" << 0;
        // A line break is refused although spaces and tabs are dropped, so QString::trimmed()
        // alone would let too much through.
        QTest::newRow("line break") << "8080\n" << 0;
        // These are the digits 8 and 0 in another script. QChar::isDigit accepts them, but only
        // ASCII digits make a port.
        QTest::newRow("arabic-indic digits") << "\u0668\u0660" << 0;
    }
    void parsePort() {
        QFETCH(QString, text);
        QFETCH(int, port);
        const std::optional<std::uint16_t> parsed = ServerModel::parsePort(text);
        // Turns "no port" into the 0 that the table uses for it.
        QCOMPARE(parsed.value_or(0), port);
    }

    void portTextFormsStartOnTheSamePort_data() {
        // The free port replaces %1, so port 8080 is typed as " 8080 ", "08080" or "+8080".
        QTest::addColumn<QString>("format");
        QTest::newRow("spaces") << " %1 ";
        QTest::newRow("leading zero") << "0%1";
        QTest::newRow("plus") << "+%1";
    }
    void portTextFormsStartOnTheSamePort() {
        QFETCH(QString, format);
        Environment env;
        auto model = env.makeModelWithFolder();

        const std::uint16_t port = apptest::freePort();
        model->setPortText(format.arg(port));
        model->start();
        QVERIFY2(model->running(), qPrintable(model->error()));
        QCOMPARE(texts(*model), QStringList{sharingLine(env.share, port)});
        // The parsed number is saved, not the text as it was typed.
        QCOMPARE(env.settings->value("port").toInt(), int(port));
        QCOMPARE(testsupport::request(port, "GET", "/api/info").status, 200);
    }

    void unusablePortTextChangesNothingButTheError_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        for (const char* text : {"0", "65536", "80a", "-1"}) QTest::newRow(text) << text;
    }
    void unusablePortTextChangesNothingButTheError() {
        QFETCH(QString, text);
        Environment env;
        auto model = env.makeModelWithFolder();
        model->setPortText(text);
        // Created after the text is set, so it counts only what start() emits.
        QSignalSpy running(model.get(), &ServerModel::runningChanged);
        model->start();
        QCOMPARE(model->error(), "The port must be a number from 1 to 65535.");
        QVERIFY(!model->running());
        QCOMPARE(running.count(), 0);
        QVERIFY(model->log().isEmpty());
        // The port is stored only by a start that succeeds; here the key does not even appear.
        QVERIFY(!env.settings->contains("port"));
    }

    void startWithoutFolderAsksForOneFirst() {
        Environment env;
        auto model = env.makeModel();
        // Folder and port are both unusable, and the message is about the folder, so the folder
        // has to be checked first.
        model->setPortText("nonsense");
        model->start();
        QCOMPARE(model->error(), "Choose a folder to share first.");
        QVERIFY(!model->running());
    }

    void startAndStopFollowTheServer() {
        Environment env;
        auto model = env.makeModelWithFolder();
        QVERIFY(model->log().isEmpty());  // choosing while stopped starts nothing
        QCOMPARE(env.settings->value("folder").toString(), env.share);

        const std::uint16_t port = startOnFreePort(*model);
        QVERIFY(model->running());
        QVERIFY(QRegularExpression("^\\d{6}$").match(model->code()).hasMatch());
        QCOMPARE(testsupport::request(port, "GET", "/api/info").status, 200);

        model->stop();
        QVERIFY(!model->running());
        QCOMPARE(model->code(), QString());
        // Status 0 means that no HTTP answer came back at all.
        QCOMPARE(testsupport::request(port, "GET", "/api/info").status, 0);
        model->stop();
        // The second stop() logs a line too, though nothing was running. The extra parentheses
        // keep the commas inside the braces from splitting the macro's arguments.
        QCOMPARE(texts(*model), (QStringList{"Stopped", "Stopped", sharingLine(env.share, port)}));

        model->renewCode();  // stopped: nothing happens
        QCOMPARE(model->log().size(), 3);
        QCOMPARE(model->code(), QString());
    }

    void portInUseShowsTheErrorAndStaysStopped() {
        Environment env;
        auto model = env.makeModelWithFolder();
        std::uint16_t busy = 0;
        // occupiedPort writes the port number into `busy`. The descriptor it returns keeps that
        // port taken, so `holder` has to stay alive until start() has tried it.
        const transfercore::UniqueFd holder = apptest::occupiedPort(busy);
        QVERIFY(holder.valid());
        model->setPortText(QString::number(busy));
        model->start();
        QCOMPARE(
            model->error(),
            QStringLiteral("Port %1 is already in use. Is Pellorin already running?").arg(busy));
        QVERIFY(!model->running());
        QCOMPARE(model->code(), QString());
        QVERIFY(model->log().isEmpty());
        QVERIFY(!env.settings->contains("port"));

        startOnFreePort(*model);
        QVERIFY(model->running());
        // A start that succeeds clears the error left by the failed one.
        QCOMPARE(model->error(), QString());
    }

    void logKeepsTheNewest300Lines() {
        Environment env;
        auto model = env.makeModelWithFolder();
        const std::uint16_t port = startOnFreePort(*model);
        // One sharing line and 299 stops make exactly 300, so the oldest line is still there. It
        // works because stop() logs even when nothing is running.
        for (int i = 0; i < 299; ++i) model->stop();
        QCOMPARE(model->log().size(), 300);
        QCOMPARE(model->log().last().text, sharingLine(env.share, port));

        model->stop();  // the 301st line
        QCOMPARE(model->log().size(), 300);
        QCOMPARE(model->logModel()->rowCount(), 300);
        // The sharing line was the oldest and has been pushed out, leaving nothing but "Stopped".
        QCOMPARE(texts(*model).count("Stopped"), 300);
        QVERIFY(model->log().first().time >= model->log().last().time);
        // The two lines have the same text, so only the id tells them apart.
        QVERIFY(model->log().first().id != model->log()[1].id);
    }

    void pairingCountsThePhoneAndForgettingRevokesItsToken() {
        Environment env;
        auto model = env.makeModelWithFolder();
        const std::uint16_t port = startOnFreePort(*model);
        QCOMPARE(model->pairedCount(), 0);

        const auto paired = pair(port, model->code());
        QCOMPARE(paired.status, 200);
        const std::string token = paired.json()["token"];
        // The HTTP answer can arrive before the model has handled the server's event, so the count
        // has to be awaited.
        QTRY_COMPARE(model->pairedCount(), 1);
        QCOMPARE(model->log().first().text, "Paired Q10 (127.0.0.1)");
        // Anything but 401 shows that the token was accepted; what the list itself answers does
        // not matter here.
        QVERIFY(
            testsupport::request(port, "GET", "/api/list", {{"x-transfer-token", token}}).status !=
            401);

        model->forgetPhones();
        QCOMPARE(model->pairedCount(), 0);
        QCOMPARE(model->log().first().text,
                 "Forgot all phones; they'll need the pairing code again");
        QCOMPARE(
            testsupport::request(port, "GET", "/api/list", {{"x-transfer-token", token}}).status,
            401);

        QCOMPARE(pair(port, model->code(), "Q20").status, 200);
        QTRY_COMPARE(model->pairedCount(), 1);

        // Phones stay paired across a restart of the app.
        model.reset();
        // Only Q20 is left, since Q10 was forgotten. The old model is destroyed first, so the
        // count comes from the saved file.
        QCOMPARE(env.makeModel()->pairedCount(), 1);
    }

    void aPairingThatCannotBeSavedIsSaidOnce() {
        Environment env;
        testsupport::writeFile(env.state, "a file where the state folder should be");
        // The state folder now lies below a regular file, so it cannot be created and each save
        // fails with "Not a directory". This has to be set before the model is made.
        env.state /= "Pellorin";
        auto model = env.makeModelWithFolder();
        const std::uint16_t port = startOnFreePort(*model);
        QCOMPARE(pair(port, model->code()).status, 200);
        // Both phones get 200: a pairing holds for the running server even when it cannot be
        // saved.
        QCOMPARE(pair(port, model->code(), "Q20").status, 200);
        QTRY_COMPARE(model->pairedCount(), 2);
        const QString said = QStringLiteral("Couldn't save paired phones to %1: Not a directory")
                                 .arg(QString::fromStdString((env.state / "paired.txt").string()));
        // Two saves failed, but the message may appear only once.
        QTRY_COMPARE(texts(*model).count(said), 1);
    }

    void lockoutReplacesTheCodeShownAndEventsKeepTheirOrder() {
        Environment env;
        auto model = env.makeModelWithFolder();
        const std::uint16_t port = startOnFreePort(*model);
        guessFromFourAddresses(port, model->code());

        // Seven lines: one for sharing, four wrong codes, the warning about several addresses and
        // the lockout.
        QTRY_COMPARE(model->log().size(), 7);
        const QString lockout = model->log().first().text;
        QVERIFY2(
            lockout.startsWith("Too many wrong codes: pairing paused for a minute. New code: "),
            qPrintable(lockout));
        // The six digits that end the line are the new code, and the model must show the same one.
        QCOMPARE(model->code(), lockout.right(6));
        QCOMPARE(model->log()[1].text,
                 "Someone on the network is trying pairing codes (from 4 addresses)");
        for (int i = 2; i <= 5; ++i) {
            QCOMPARE(model->log()[i].text,
                     QStringLiteral("Wrong pairing code from 127.0.0.%1").arg(7 - i));
        }
    }

    void aLockoutQueuedByAStoppedServerIsLoggedButLeavesTheNewCodeAlone() {
        Environment env;
        auto model = env.makeModelWithFolder();
        const std::uint16_t port = startOnFreePort(*model);
        // Nothing runs the event loop here: the lockout stays queued while the server is
        // replaced by one with a code of its own.
        guessFromFourAddresses(port, model->code());
        model->stop();
        model->start();
        QVERIFY(model->running());
        // Read before any event is handled, so this is the second server's own code.
        const QString current = model->code();

        // The old server's lockout is handled after the restart, so it lands on top of the log.
        QTRY_VERIFY(texts(*model).first().startsWith("Too many wrong codes"));
        QCOMPARE(model->code(), current);
        QVERIFY(!model->pairingPauseLeft());
        // The pause belonged to the stopped server, so the new one pairs at once with its own
        // code.
        QCOMPARE(pair(port, model->code()).status, 200);
    }

    void renamingAPhoneReachesTheFileAndTheLog() {
        Environment env;
        auto model = env.makeModelWithFolder();
        const std::uint16_t port = startOnFreePort(*model);
        const std::string token = pair(port, model->code()).json()["token"];
        QTRY_COMPARE(model->phones().size(), 1);
        // Created after the pairing has arrived, so that the phone's own appearance is not
        // counted.
        QSignalSpy changed(model.get(), &ServerModel::phonesChanged);

        model->renamePhone(QString::fromStdString(token), "  Anna's Q10 ");
        QCOMPARE(model->phones()[0].device, "Anna's Q10");
        QCOMPARE(changed.size(), 1);
        // A new TokenStore reads the file, which shows that the name was saved and not just
        // changed in memory.
        QCOMPARE(transfercore::TokenStore(env.state).all()[0].device, "Anna's Q10");
        QCOMPARE(texts(*model).first(), "Renamed Q10 to Anna's Q10");

        // A blank name, the same name or a phone that is gone change nothing.
        const int lines = model->log().size();
        model->renamePhone(QString::fromStdString(token), " \t");
        model->renamePhone(QString::fromStdString(token), "Anna's Q10");
        model->renamePhone(QString(64, u'0'), "Nobody");
        QCOMPARE(model->phones()[0].device, "Anna's Q10");
        QCOMPARE(model->log().size(), lines);
    }

    void renewCodeWhileSharing() {
        Environment env;
        auto model = env.makeModelWithFolder();
        startOnFreePort(*model);
        model->renewCode();
        QCOMPARE(model->log().first().text, "New pairing code");
        QCOMPARE(model->code().size(), 6);
        // The code shown is the one the server accepts.
        QCOMPARE(pair(model->portText().toUShort(), model->code()).status, 200);
    }

    void uploadsSwitchedWhileStoppedAndWhileSharing() {
        Environment env;
        auto model = env.makeModelWithFolder();
        QCOMPARE(model->uploadFolder(), env.share + "/From BlackBerry");

        model->setUploads(true);
        QVERIFY(model->uploadsOn());
        QCOMPARE(env.settings->value("uploads").toBool(), true);
        // While stopped, the switch is saved but not logged; the server picks it up at the next
        // start.
        QVERIFY(model->log().isEmpty());

        const std::uint16_t port = startOnFreePort(*model);
        QCOMPARE(testsupport::request(port, "GET", "/api/info").json()["uploads"], true);

        model->setUploads(false);
        QCOMPARE(model->log().first().text, "No longer accepting files from the phone");
        // The same port answers with the new value, so a running server takes the change without a
        // restart.
        QCOMPARE(testsupport::request(port, "GET", "/api/info").json()["uploads"], false);
        QCOMPARE(env.settings->value("uploads").toBool(), false);

        model->setUploads(true);
        QCOMPARE(model->log().first().text, "Accepting files from the phone");
        QCOMPARE(testsupport::request(port, "GET", "/api/info").json()["uploads"], true);
    }

    void showUploadsCreatesAndRevealsTheFolder() {
        Environment env;
        auto model = env.makeModel();
        // makeModel gives a model with no shared folder, and without one there is no upload folder
        // to reveal.
        model->showUploads();  // no folder: nothing to show
        QVERIFY(env.dialogs.revealed.isEmpty());

        env.dialogs.nextFolder = env.share;
        model->chooseFolder();
        model->showUploads();
        // A folder that already exists is no failure: it is revealed a second time.
        model->showUploads();  // already there
        const QString uploads = env.share + "/From BlackBerry";
        QVERIFY(QFileInfo(uploads).isDir());
        QCOMPARE(env.dialogs.revealed, (QStringList{uploads, uploads}));
    }

    void choosingAFolderWhileSharingRestartsOnIt() {
        Environment env;
        auto model = env.makeModelWithFolder();
        const std::uint16_t port = startOnFreePort(*model);

        env.dialogs.nextFolder = std::nullopt;  // cancelled: nothing changes
        model->chooseFolder();
        // The chooser opens in the folder shared at the time, even if it is then cancelled.
        QCOMPARE(env.dialogs.chooserStartedIn.last(), env.share);
        QCOMPARE(model->log().size(), 1);

        // A "%2" in a folder name must reach the log as it is.
        const QString other = env.makeFolder("Other %2 folder");
        env.dialogs.nextFolder = other;
        QSignalSpy running(model.get(), &ServerModel::runningChanged);
        model->chooseFolder();
        QVERIFY(model->running());
        QCOMPARE(model->folder(), other);
        QCOMPARE(env.settings->value("folder").toString(), other);
        // Choosing stops the server and starts it again on the same port, which adds two lines
        // above the first.
        QCOMPARE(texts(*model),
                 (QStringList{sharingLine(other, port), "Stopped", sharingLine(env.share, port)}));
        QCOMPARE(testsupport::request(port, "GET", "/api/info").json()["root"], "Other %2 folder");
    }

    void addressesAreNotedByKind() {
        Environment env;
        auto model = env.makeModel({{"169.254.3.7", "en5"}, {"192.168.1.20", "en0"}});
        // 169.254.x.x is the link-local range used when no DHCP server hands out an address. Such
        // an address gets the direct link note in place of its interface name "en5", while the
        // other keeps "en0".
        const QList<NetworkAddress> expected{{"169.254.3.7", "USB / direct link"},
                                             {"192.168.1.20", "en0"}};
        QCOMPARE(model->addresses(), expected);
    }

    void eventsQueuedForAModelThatIsGoneAreDropped() {
        Environment env;
        auto model = env.makeModelWithFolder();
        const std::uint16_t port = startOnFreePort(*model);
        const QString code = model->code();
        // The answer arrives before the queued event is handled; the model goes first.
        QCOMPARE(pair(port, code).status, 200);
        model.reset();
        // There is no value to compare: the test passes if the queued event is handled without
        // touching the destroyed model.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    void forgettingOnePhoneRevokesOnlyItsToken() {
        Environment env;
        auto model = env.makeModelWithFolder();
        const std::uint16_t port = startOnFreePort(*model);
        const std::string q10 = pair(port, model->code(), "Q10").json()["token"];
        const std::string z30 = pair(port, model->code(), "Z30").json()["token"];
        QTRY_COMPARE(model->phones().size(), 2);
        QCOMPARE(model->phones()[0].device, "Q10");
        QCOMPARE(model->phones()[1].device, "Z30");
        // Allows a minute between the pairing time and now, in either direction.
        QVERIFY(qAbs(model->phones()[1].paired.secsTo(QDateTime::currentDateTime())) < 60);

        model->forgetPhone(QString::fromStdString(q10));
        QCOMPARE(model->pairedCount(), 1);
        QCOMPARE(model->phones().size(), 1);
        QCOMPARE(model->phones()[0].device, "Z30");
        QCOMPARE(model->log().first().text, "Forgot Q10; it'll need the pairing code again");
        // Gives the status of a listing made with `token`: 401 once the token is revoked, 200
        // while it is valid.
        const auto list = [port](const std::string& token) {
            return testsupport::request(port, "GET", "/api/list", {{"x-transfer-token", token}})
                .status;
        };
        QCOMPARE(list(q10), 401);
        QCOMPARE(list(z30), 200);
        // Saved: the app started again still knows the other one only.
        model.reset();
        auto again = env.makeModel();
        QCOMPARE(again->phones().size(), 1);
        QCOMPARE(again->phones()[0].token, QString::fromStdString(z30));
    }

    void theListFollowsWhatAnotherProgramChangesInTheFile() {
        Environment env;
        {
            // Fills the file before the model exists; the braces end this store's life before the
            // model opens the same folder.
            transfercore::TokenStore store(env.state);
            for (const char* device : {"Q10", "Z30", "Passport"}) store.add(device);
        }
        auto model = env.makeModelWithFolder();
        startOnFreePort(*model);
        QCOMPARE(model->pairedCount(), 3);
        // Another program (the command-line tool) forgets one, and later pairs two more.
        transfercore::TokenStore other(env.state, std::chrono::milliseconds(0));
        // Index 1 is Z30, the second of three, so Passport moves up into its place.
        QVERIFY(other.forget(other.all()[1].token));
        // Nobody tells the model about the change; it has to notice the file by itself while the
        // event loop runs. That gets up to 30 seconds instead of the 5 that QTRY macros allow by
        // default.
        QTRY_COMPARE_WITH_TIMEOUT(model->pairedCount(), 2, 30000);
        QCOMPARE(model->phones()[1].device, "Passport");
        other.add("KEYone");
        other.add("Priv");
        QTRY_COMPARE_WITH_TIMEOUT(model->pairedCount(), 4, 30000);
        // Sharing again keeps to the file too.
        model->stop();
        model->start();
        QCOMPARE(model->pairedCount(), 4);
        QCOMPARE(model->phones().last().device, "Priv");
    }

    void aPairingPauseCountsDownUntilANewCodeLiftsIt() {
        Environment env;
        auto model = env.makeModelWithFolder();
        const std::uint16_t port = startOnFreePort(*model);
        QVERIFY(!model->pairingPauseLeft());
        // One address guessing pauses only itself: nothing to show.
        const QString wrong = model->code() == "000000" ? "111111" : "000000";
        for (int i = 0; i < 5; ++i) QCOMPARE(pair(port, wrong).status, 403);
        // One sharing line and five wrong codes, with no lockout line among them.
        QTRY_COMPARE(model->log().size(), 6);
        QVERIFY(!model->pairingPauseLeft());
        QVERIFY(model->pairingNotice().isEmpty());
        model->renewCode();  // forgets that address's wrong codes, so four others are needed

        QSignalSpy changed(model.get(), &ServerModel::pairingPauseChanged);
        // The code is read again because renewCode has just replaced it, and a guess must differ
        // from the current one.
        guessFromFourAddresses(port, model->code());
        QTRY_VERIFY(model->pairingPauseLeft().has_value());
        // The pause lasts a minute; the lower bound leaves ten seconds for a slow machine.
        QVERIFY2(*model->pairingPauseLeft() > 50 && *model->pairingPauseLeft() <= 60,
                 qPrintable(QString::number(*model->pairingPauseLeft())));
        QCOMPARE(model->pairingNotice(),
                 "Someone on the network is trying pairing codes (from 4 addresses)");
        // The code shown is refused until the pause ends.
        QCOMPARE(pair(port, model->code()).status, 429);

        model->renewCode();
        QVERIFY(!model->pairingPauseLeft());
        QVERIFY(model->pairingNotice().isEmpty());
        // One change when the pause began and one when the new code lifted it. The countdown in
        // between must not have added any.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(pair(port, model->code()).status, 200);
    }

    void aChosenUploadFolderReceivesTheFilesAndIsRemembered() {
        Environment env;
        auto model = env.makeModelWithFolder();
        const QString chosen = env.makeFolder("Inbox");
        env.dialogs.nextFolder = chosen;
        model->chooseUploadFolder();
        QCOMPARE(model->uploadFolder(), chosen);
        QCOMPARE(env.settings->value("uploadFolder").toString(), chosen);
        // The chooser starts from the upload folder in force until then, the default one inside
        // the shared folder.
        QCOMPARE(env.dialogs.chooserStartedIn.last(), env.share + "/From BlackBerry");

        model->setUploads(true);
        const std::uint16_t port = startOnFreePort(*model);
        QSignalSpy received(model.get(), &ServerModel::fileReceived);
        // Uploading needs a token, so the phone is paired first, with the server already running.
        const testsupport::UploadClient client{
            port, pair(port, model->code(), "Q10").json()["token"].get<std::string>()};
        QCOMPARE(client.sendFile("0123456789abcdef", "photo.jpg", "the picture", 4).status, 200);
        // Read without waiting: the file is in place by the time the upload is answered.
        // encodeName turns the path into the file system's encoding.
        QCOMPARE(testsupport::readFile(QFile::encodeName(chosen + "/photo.jpg").toStdString()),
                 std::string("the picture"));
        // The signal comes through the event loop, later than the HTTP answer. It carries the file
        // name, the phone's name and the full saved path, in that order.
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received[0][0].toString(), "photo.jpg");
        QCOMPARE(received[0][1].toString(), "Q10");
        QCOMPARE(received[0][2].toString(), chosen + "/photo.jpg");
        // The finished upload stays in the transfers list, ready to be shown.
        const TransfersModel* transfers = model->transfers();
        QCOMPARE(transfers->rowCount(), 1);
        QCOMPARE(transfers->rows()[0].state, TransferRow::State::done);
        QCOMPARE(transfers->rows()[0].savedPath, chosen + "/photo.jpg");
        QCOMPARE(transfers->rows()[0].phone, "Q10");
        // The log has its lines, and no progress among them.
        QCOMPARE(model->log().first().text, "Received photo.jpg from 127.0.0.1");

        model.reset();
        // A fresh model reads the chosen folder from the settings instead of falling back to the
        // default under the shared folder.
        QCOMPARE(env.makeModel()->uploadFolder(), chosen);
    }
};

QTEST_MAIN(ServerModelTest)
#include "ServerModelTest.moc"
