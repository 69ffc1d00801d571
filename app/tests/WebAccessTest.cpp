// The window's switch for phones without the app, and the QR code that opens the page.
#include "AppTestSupport.hpp"
#include "ContentView.hpp"
#include "WebAccess.hpp"

#include "TestSupport.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QtTest>

using apptest::Environment;

namespace {

// Works the window's web switch and address picker, then checks what the running server answers
// and what the QR code says. Window joins a test environment, a model and the real view over it;
// its start() picks a folder and a free port and starts the server. The switch may be set before
// or after that start. A plain request for the page gives 404 while it is off and 200 while it is
// on.
struct Window {
    explicit Window(std::vector<transfercore::LocalAddress> addresses = {}) {
        model = env.makeModel(std::move(addresses));
        view = std::make_unique<ContentView>(*model, env.dialogs);
        view->resize(600, 700);
        view->show();
    }
    template <typename T = QWidget>
    T* find(const char* name) const {
        return apptest::findWidget<T>(*view, name);
    }
    std::uint16_t start() {
        // The folder dialog double answers with this path, so it must be set before chooseFolder()
        // asks.
        env.dialogs.nextFolder = env.share;
        model->chooseFolder();
        const std::uint16_t port = apptest::freePort();
        model->setPortText(QString::number(port));
        model->start();
        return port;
    }

    // The view is destroyed first, then the model it refers to, then the environment under both.
    Environment env;
    std::unique_ptr<ServerModel> model;
    std::unique_ptr<ContentView> view;
};

// Asks without a token or pairing, as a browser opening the page for the first time would.
int pageStatus(std::uint16_t port) {
    return testsupport::request(port, "GET", "/").status;
}

}  // namespace

class WebAccessTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void theSwitchTakesEffectAtOnceAndIsRemembered() {
        std::uint16_t port = 0;
        {
            Window w;
            port = w.start();
            QVERIFY(w.model->running());
            QCOMPARE(pageStatus(port), 404);
            auto* check = w.find<QCheckBox>("webCheck");
            QVERIFY(!check->isChecked());
            check->click();
            QVERIFY(w.model->webOn());
            QCOMPARE(w.env.settings->value("web").toBool(), true);
            QCOMPARE(pageStatus(port), 200);
            QCOMPARE(w.model->log().front().text,
                     QStringLiteral("Letting phones without the app in through their browser"));
            check->click();
            QCOMPARE(pageStatus(port), 404);
            // The third click leaves the switch on, which is the state the next model must find in
            // the settings.
            check->click();
            // Frees the port, which the next model is about to listen on.
            w.model->stop();

            // Remembered: a new model on the same settings serves the page from its start.
            auto again = w.env.makeModel();
            QVERIFY(again->webOn());
            again->setPortText(QString::number(port));
            again->start();
            QVERIFY(again->running());
            QCOMPARE(pageStatus(port), 200);
        }
    }

    void theQrCodeFollowsTheCodeAndThePickedAddress() {
        Window w({{"192.168.1.20", "wlan0"}, {"169.254.3.7", "usb0"}});
        w.model->setWeb(true);
        const std::uint16_t port = w.start();
        auto* qr = w.find<QrCodeWidget>("webQrCode");
        auto* picker = w.find<QComboBox>("webAddressPicker");
        const QString base = QStringLiteral("http://%1:%2/");
        QVERIFY(qr->isVisibleTo(w.view.get()));
        QVERIFY(picker->isVisibleTo(w.view.get()));
        // The first address is the one picked at the start. The code follows a # and so stays in
        // the browser, which doesn't send that part with its request; the link label leaves it
        // out.
        QCOMPARE(qr->text(), base.arg("192.168.1.20").arg(port) + "#code=" + w.model->code());
        QCOMPARE(w.find<QLabel>("webLink")->text(), base.arg("192.168.1.20").arg(port));
        // The smallest QR code is 21 modules wide.
        QVERIFY(qr->modules() >= 21);

        const QString before = w.model->code();
        w.model->renewCode();
        QVERIFY(w.model->code() != before);
        QVERIFY(qr->text().endsWith("#code=" + w.model->code()));

        // Changes the host alone: port and code stay as they were.
        picker->setCurrentIndex(1);
        QCOMPARE(qr->text(), base.arg("169.254.3.7").arg(port) + "#code=" + w.model->code());

        w.model->setWeb(false);
        QVERIFY(!qr->isVisibleTo(w.view.get()));
    }

    void oneAddressNeedsNoPicker() {
        Window w(std::vector<transfercore::LocalAddress>{{"192.168.1.20", "wlan0"}});
        w.model->setWeb(true);
        w.start();
        // isVisibleTo() tells whether the widget would show along with the view, whatever the
        // state of the view itself.
        QVERIFY(!w.find("webAddressPicker")->isVisibleTo(w.view.get()));
        QVERIFY(w.find("webQrCode")->isVisibleTo(w.view.get()));
    }
};

QTEST_MAIN(WebAccessTest)
#include "WebAccessTest.moc"
