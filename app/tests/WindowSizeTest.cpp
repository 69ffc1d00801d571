// The window on the screens people have: it opens no larger than its screen, and on a laptop's
// 1366×768 (at scale 1, and its double at scale 2) nothing goes under a scroll bar, whether
// stopped or sharing with the browser page on and phones paired. Each run gets its screen from
// the offscreen platform's configuration (see CMakeLists.txt).
#include "AppTestSupport.hpp"
#include "AppWindow.hpp"
#include "ContentView.hpp"
#include "TestSupport.hpp"

#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QTreeView>
#include <QtTest>

using apptest::Environment;
using Progress = transfercore::ServerEvent::Progress;

namespace {

// Builds the real window over an Environment of its own, so that each test starts from the same
// state: three phones paired, two example addresses, nothing shared yet. The tests then drive the
// model and measure the widgets.
struct Window {
    Window() {
        {
            // The inner block ends the store's life before the model is made, so the three names
            // are already added by then.
            transfercore::TokenStore store(env.state);
            for (const char* name : {"Safari on iOS", "Chrome on Android", "Pixel 7"})
                store.add(name);
        }
        model = env.makeModel({{"192.168.1.20", "wlan0"}, {"169.254.3.7", "usb0"}});
        window = std::make_unique<AppWindow>(new ContentView(*model, env.dialogs));
        window->fitToScreen();
        window->show();
    }
    // Handling one event can post others, such as a new layout after a widget appears; the second
    // pass gives those their turn before anything is measured.
    void settle() {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // Members are destroyed in reverse order: the window goes first, then the model its content
    // refers to, then the environment. Keep this order.
    Environment env;
    std::unique_ptr<ServerModel> model;
    std::unique_ptr<AppWindow> window;
};

QSize available() {
    return QGuiApplication::primaryScreen()->availableSize();
}

// A screen of at least 1366×768 device-independent pixels, where everything must fit.
bool laptopOrLarger() {
    // Both sides must reach the limit: 1366×768 itself passes, 1920×700 does not.
    return available().width() >= 1366 && available().height() >= 768;
}

}  // namespace

class WindowSizeTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs once before the tests and points QStandardPaths at test locations, away from the user's
    // own files.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void theWindowOpensWithinItsScreen() {
        Window w;
        // A widget's width and height leave out the window frame, so room for the frame is taken
        // off the screen first.
        const QSize room = available() - AppWindow::frameAllowance();
        QVERIFY2(w.window->width() <= room.width() && w.window->height() <= room.height(),
                 qPrintable(QStringLiteral("%1x%2 on %3x%4")
                                .arg(w.window->width())
                                .arg(w.window->height())
                                .arg(available().width())
                                .arg(available().height())));
        // A minimum size above the room would push the window past the screen whatever size was
        // asked for.
        QVERIFY(w.window->minimumWidth() <= room.width());
        QVERIFY(w.window->minimumHeight() <= room.height());
        QVERIFY(w.window->width() >= w.window->minimumWidth());
    }

    void nothingGoesUnderAScrollBarOnALaptop() {
        if (!laptopOrLarger()) QSKIP("a screen smaller than 1366x768 scrolls the content");
        Window w;
        w.settle();
        // A failed check returns from this lambda only: the test counts as failed, yet the later
        // states still run.
        const auto noScrollBars = [&](const char* state) {
            w.settle();
            QVERIFY2(!w.window->verticalScrollBar()->isVisible(), state);
            QVERIFY2(!w.window->horizontalScrollBar()->isVisible(), state);
        };
        noScrollBars("stopped");
        w.env.dialogs.nextFolder = w.env.share;
        w.model->chooseFolder();
        w.model->setPortText(QString::number(apptest::freePort()));
        w.model->start();
        // The steps below need a live server, since the requests dereference port().
        QVERIFY(w.model->running());
        noScrollBars("sharing");
        w.model->setWeb(true);
        w.model->setUploads(true);
        noScrollBars("sharing with the browser page and uploads on");
        // Shows that the fuller layout was really on screen when its scroll bars were checked.
        QVERIFY(w.window->findChild<QWidget*>("webQrCode")->isVisible());
        // Someone trying codes: the countdown beside the code, the notice under it.
        const std::string wrong = w.model->code() == "000000" ? "111111" : "000000";
        // The guess can never be the current code: 000000 is answered with 111111, and every other
        // code with 000000.
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
            testsupport::requestFrom(from, *w.model->port(), "POST", "/api/pair?code=" + wrong);
        }
        // The notice follows from requests the server handles, so this keeps running events until
        // it appears or the wait times out.
        QTRY_VERIFY(w.window->findChild<QWidget*>("noticeLabel")->isVisible());
        noScrollBars("sharing while someone tries pairing codes");
    }

    void transferColumnsFitTheListAndTheNameGetsTheRoom() {
        Window w;
        w.settle();
        auto* view = w.window->findChild<QTreeView*>("transfersView");
        QHeaderView* header = view->header();
        TransfersModel* transfers = w.model->transfers();
        // Before any transfer, every column shown has room for its title.
        for (int column = 0; column < TransfersModel::columnCount_; ++column) {
            // A hidden section has size 0 and would fail the title check.
            if (header->isSectionHidden(column)) continue;
            const QString title = transfers->headerData(column, Qt::Horizontal).toString();
            QVERIFY2(header->sectionSize(column) >= header->fontMetrics().horizontalAdvance(title),
                     qPrintable(title));
        }
        // Made-up reports fill two rows without a server; a long file name and a long phone name
        // compete for width.
        transfers->apply({"download-1", Progress::Direction::download,
                          "Holiday 2026/Day 3 - the long walk along the coast.jpg", "10.0.0.5",
                          "Chrome on Android", 0, 8400000, Progress::Stage::started},
                         0);
        transfers->apply({"upload-1", Progress::Direction::upload, "clip.mov", "10.0.0.6",
                          "A phone with a very long name that nobody would ever type", 0, 7400000,
                          Progress::Stage::started},
                         0);
        w.settle();
        int total = 0;
        for (int column = 0; column < TransfersModel::columnCount_; ++column)
            total += header->sectionSize(column);
        // Hidden columns add 0 to the total, and filling the viewport exactly is allowed.
        QVERIFY2(total <= view->viewport()->width(),
                 qPrintable(QStringLiteral("%1 > %2").arg(total).arg(view->viewport()->width())));
        QVERIFY(!view->horizontalScrollBar()->isVisible());
        const int name = header->sectionSize(TransfersModel::nameColumn);
        for (const int column : {TransfersModel::phoneColumn, TransfersModel::progressColumn,
                                 TransfersModel::speedColumn, TransfersModel::leftColumn}) {
            QVERIFY2(header->sectionSize(column) < name, qPrintable(QString::number(column)));
        }
        // The phone's long name is cut, not the file's.
        QVERIFY(header->sectionSize(TransfersModel::phoneColumn) <= view->viewport()->width() / 4);
        // Cutting in the middle keeps a file name's start and its extension readable.
        QCOMPARE(view->textElideMode(), Qt::ElideMiddle);
        if (laptopOrLarger()) QVERIFY(name >= view->fontMetrics().horizontalAdvance("M") * 12);
    }
};

QTEST_MAIN(WindowSizeTest)
#include "WindowSizeTest.moc"
