/*
 * Clicks and types through a real ContentView over a real ServerModel, then checks what the
 * widgets, the model, the fake dialogs and the token store say. A typical test builds a Window,
 * chooses the shared folder and starts the server on a free port; phones then pair through HTTP
 * requests to that server over loopback. The fake dialogs answer at once, so an answer has to be
 * set in env.dialogs before the click that asks for it. Widgets are looked up by object name, so a
 * name changed in the view ends the run here. What reaches the model by way of the server is
 * polled with the QTRY macros.
 */
#include "AppTestSupport.hpp"
#include "ContentView.hpp"
#include "Widgets.hpp"

#include "TestSupport.hpp"

#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QtTest>

using apptest::Environment;

namespace {

// A model and its window, shown offscreen, over a token store that already holds `phones`.
struct Window {
    explicit Window(std::vector<transfercore::LocalAddress> addresses = {}, int phones = 0) {
        {
            // This store goes out of scope before the model is made on the same directory, so the
            // model finds the phones already saved. They are named "Phone 0", "Phone 1" and so on,
            // which the tests rely on.
            transfercore::TokenStore store(env.state);
            for (int i = 0; i < phones; ++i) store.add("Phone " + std::to_string(i));
        }
        model = env.makeModel(std::move(addresses));
        view = std::make_unique<ContentView>(*model, env.dialogs);
        view->resize(600, 560);
        view->show();
    }

    template <typename T = QWidget>
    T* find(const char* name) const {
        // A missing name ends the whole run instead of returning null, so callers use the result
        // unchecked.
        return apptest::findWidget<T>(*view, name);
    }
    QPushButton* button(const char* name) const { return find<QPushButton>(name); }
    // Asks whether the widget would be visible if the view were, so a hidden panel around it
    // counts as hidden too, while the state of the window itself does not matter.
    bool shows(const char* name) const { return find(name)->isVisibleTo(view.get()); }
    // Sends a real mouse click, which a disabled button ignores, as it would a user's.
    void click(const char* name) const { QTest::mouseClick(button(name), Qt::LeftButton); }

    void chooseShare() {
        // The chooser's answer must be in place before the click, because the fake returns it from
        // within the click.
        env.dialogs.nextFolder = env.share;
        click("chooseButton");
    }
    // Types a free port (and `suffix`) into the port field and clicks "Start Sharing".
    std::uint16_t startOnFreePort(const QString& suffix = {}) {
        const std::uint16_t port = apptest::freePort();
        QLineEdit* field = find<QLineEdit>("portField");
        // The field starts out filled with the default port, and typed keys would be added to that
        // text.
        field->clear();
        QTest::keyClicks(field, QString::number(port) + suffix);
        click("startButton");
        return port;
    }

    // Pairs a phone named `device` over the running server and waits for its row's data.
    void pair(const char* device) {
        // Taken before the request, so that the wait below looks for exactly one more phone. The
        // name goes into the URL as it stands, so it must need no escaping. A failed check here
        // leaves only this helper, not the test that called it.
        const int before = static_cast<int>(model->phones().size());
        QCOMPARE(testsupport::request(
                     model->portText().toUShort(), "POST",
                     "/api/pair?code=" + model->code().toStdString() + "&device=" + device)
                     .status,
                 200);
        // The reply can arrive before the model has heard of the new phone, so the count is polled
        // while events run.
        QTRY_COMPARE(static_cast<int>(model->phones().size()), before + 1);
    }
    // Whether any of `widget` lies inside every widget around it, up to the window.
    static bool onScreen(const QWidget* widget) {
        // At each step up, the area is moved into the parent's coordinates and cut to the parent's
        // rectangle. A row 40 high at y = 200 in a parent 160 high leaves nothing, and an area
        // once empty stays empty.
        QRect area = widget->rect();
        for (; !widget->isWindow(); widget = widget->parentWidget())
            area = area.translated(widget->pos()) & widget->parentWidget()->rect();
        return !area.isEmpty();
    }
    // The names of the phone rows a user can actually see, once pending shows have run.
    QStringList readableRows() const {
        QCoreApplication::processEvents();
        QStringList names;
        for (QWidget* row : view->findChildren<QWidget*>("phoneRow")) {
            // Two ways of being unseen are ruled out: hidden itself or through a parent, and shown
            // but clipped away by a widget around it.
            if (row->isVisibleTo(view.get()) && onScreen(row))
                names << row->findChild<QLabel*>("phoneName")->text();
        }
        return names;
    }
    // Widgets Tab can reach that the user cannot see: nothing hidden may take focus. Rows
    // scrolled out of a list do not count, as the list scrolls to the one that takes focus.
    QStringList hiddenTabStops() const {
        // Lets pending shows and layout changes run first; otherwise a row just added could be
        // judged by a position it is about to leave.
        QCoreApplication::processEvents();
        QStringList hidden;
        QWidget* at = view.get();
        // The focus chain is a ring, so the walk ends when it is back at the view. The limit of
        // 500 steps keeps a broken chain from looping forever.
        for (int i = 0; i < 500; ++i) {
            at = at->nextInFocusChain();
            if (at == view.get()) break;
            // Tab passes over widgets without tab focus, disabled ones and hidden ones, so they
            // cannot be a problem. What is left claims to be visible and may still be clipped
            // away.
            if (!(at->focusPolicy() & Qt::TabFocus) || !at->isEnabled() || !at->isVisible())
                continue;
            QWidget* shown = at;
            // Climbs to the nearest scroll area, if there is one, and stops there, since `shown`
            // then differs from `at`. That area is judged in place of the widget, so a phone
            // scrolled out of a visible list is accepted, but one in a list that is itself out of
            // sight is not.
            for (QWidget* up = at->parentWidget(); up && shown == at; up = up->parentWidget()) {
                if (auto* scroller = qobject_cast<QScrollArea*>(up)) shown = scroller;
            }
            // A widget without an object name adds an empty string, which still makes the list
            // non-empty and so fails the caller's check.
            if (!onScreen(shown)) hidden << at->objectName();
        }
        return hidden;
    }

    // The order matters: members are destroyed from last to first, so the view goes before the
    // model it shows, and the model before the settings, dialogs and folders it was given.
    Environment env;
    std::unique_ptr<ServerModel> model;
    std::unique_ptr<ContentView> view;
};

}  // namespace

// QtTest runs each private slot as a test of its own, with initTestCase before the first. A slot
// whose name ends in _data is no test: it fills the table of rows for the slot named without that
// ending, which then runs once per row. Tests share no Window, so each starts from a fresh
// temporary folder.
class ContentViewTest : public QObject {
    Q_OBJECT

  private slots:
    // Points Qt's standard locations at test directories, so that code asking for them stays out
    // of the user's own.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void withoutFolderStartIsDisabled() {
        Window w;
        QCOMPARE(w.find<ElidedLabel>("folderPath")->fullText(), "None chosen");
        QVERIFY(!w.button("startButton")->isEnabled());
        QVERIFY(w.shows("stoppedPanel"));
        QVERIFY(!w.shows("runningPanel"));
        QVERIFY(!w.shows("errorLabel"));
        // The port is filled in from the start, and the placeholder names the same number for a
        // field that has been emptied.
        QCOMPARE(w.find<QLineEdit>("portField")->text(), "8642");
        QCOMPARE(w.find<QLineEdit>("portField")->placeholderText(), "8642");

        // A folder is the one thing that was lacking: with the port left as it was, choosing one
        // enables the button.
        w.chooseShare();
        QCOMPARE(w.find<ElidedLabel>("folderPath")->fullText(), w.env.share);
        QVERIFY(w.button("startButton")->isEnabled());
    }

    void stopAsksFirstDuringATransferAndEndsItsRow() {
        using Progress = transfercore::ServerEvent::Progress;
        Window w;
        w.chooseShare();
        w.startOnFreePort();
        // Feeds the event straight into the transfers model, so one download stands at 40 of 100
        // bytes without a file being sent. It stays in flight until something ends it, which gives
        // the stop button a reason to ask.
        w.model->transfers()->apply({"download-1", Progress::Direction::download, "a.bin",
                                     "127.0.0.1", "Q10", 40, 100, Progress::Stage::started},
                                    0);
        // Refused: the question named one transfer, and the server must keep running.
        w.env.dialogs.stopAnswer = false;
        w.click("stopButton");
        QCOMPARE(w.env.dialogs.stopQuestions, QList<int>{1});
        QVERIFY(w.model->running());

        w.env.dialogs.stopAnswer = true;
        w.click("stopButton");
        QVERIFY(!w.model->running());
        QCOMPARE(w.model->transfers()->inFlight(), 0);
        // Ending the transfer keeps its row in the list; its progress cell now holds the outcome's
        // word instead of a percentage.
        const QModelIndex progress = w.model->transfers()->index(0, TransfersModel::progressColumn);
        QCOMPARE(progress.data().toString(), "Stopped");
    }

    void textAndBarsStayReadableOnLightAndDarkPalettes() {
        // The palette belongs to the whole application, so the original is kept here to be
        // compared in the loop and put back at the end for the tests that follow.
        const QPalette original = QApplication::palette();
        // A dark scheme that sets the usual roles and leaves the placeholder colour alone.
        QPalette dark = original;
        dark.setColor(QPalette::Window, QColor(0x23, 0x26, 0x29));
        dark.setColor(QPalette::WindowText, QColor(0xfc, 0xfc, 0xfc));
        dark.setColor(QPalette::Base, QColor(0x1b, 0x1e, 0x20));
        dark.setColor(QPalette::Text, QColor(0xfc, 0xfc, 0xfc));
        dark.setColor(QPalette::Button, QColor(0x31, 0x36, 0x3b));
        dark.setColor(QPalette::ButtonText, QColor(0xfc, 0xfc, 0xfc));
        dark.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
        for (const QPalette& palette : {original, dark}) {
            // Set before the Window is built, so its widgets derive their colours from this
            // palette from the start.
            QApplication::setPalette(palette);
            Window w({{"192.168.1.20", "wlan0"}}, 0);
            w.view->resize(760, 800);
            w.model->setWeb(true);
            w.chooseShare();
            w.startOnFreePort();
            const QColor window = palette.color(QPalette::Window);
            // The colour is read through the label's own foreground role, so the check holds
            // whichever role the label draws its text with. Secondary text has to reach 3:1 and
            // error text 4.5:1 against the window colour.
            auto* intro = w.find<QLabel>("webIntro");
            QVERIFY(widgets::contrast(intro->palette().color(intro->foregroundRole()), window) >=
                    3.0);
            auto* error = w.find<QLabel>("errorLabel");
            QVERIFY(widgets::contrast(error->palette().color(QPalette::WindowText), window) >= 4.5);

            // The bar of a transfer that has only begun still shows its groove.
            using Progress = transfercore::ServerEvent::Progress;
            // At 0 of 100 nothing of the bar is filled, so what shows up in the picture is the
            // groove and not progress.
            w.model->transfers()->apply({"download-1", Progress::Direction::download, "a.bin",
                                         "127.0.0.1", "Q10", 0, 100, Progress::Stage::started},
                                        0);
            auto* view = w.find<QTreeView>("transfersView");
            // Takes the delegate the view really uses and paints one cell into an image, which
            // needs no screen and allows single pixels to be read.
            QAbstractItemDelegate* delegate =
                view->itemDelegateForColumn(TransfersModel::progressColumn);
            QImage image(120, 24, QImage::Format_RGB32);
            const QColor base = palette.color(QPalette::Base);
            image.fill(base);
            {
                // The painter lives in a scope of its own, so painting has ended before the pixels
                // are read.
                QPainter painter(&image);
                QStyleOptionViewItem option;
                option.initFrom(view);
                option.palette = palette;
                option.rect = image.rect();
                option.widget = view;
                delegate->paint(&painter, option,
                                w.model->transfers()->index(0, TransfersModel::progressColumn));
            }
            // 1 is the contrast of a colour with itself, so a cell left blank would stay at 1 and
            // fail the limit of 1.8.
            double strongest = 1;
            // Scans columns 0 to 59 of the 120, so a strong pixel further right, such as one of
            // the percentage's text, cannot satisfy the check for the bar.
            for (int x = 0; x < image.width() / 2; ++x) {
                for (int y = 0; y < image.height(); ++y)
                    strongest =
                        std::max(strongest, widgets::contrast(image.pixelColor(x, y), base));
            }
            QVERIFY2(strongest >= 1.8, qPrintable(QString::number(strongest)));
        }
        QApplication::setPalette(original);
    }

    void sharingButtonsKeepTheirPlacesAndCopyGivesTheDigits() {
        Window w({{"192.168.1.20", "wlan0"}}, 0);
        w.view->resize(760, 800);
        w.chooseShare();
        QPushButton* start = w.button("startButton");
        // Remembered in the view's coordinates before the start, because the start button is
        // hidden once the panels have swapped.
        const QPoint spot = start->mapTo(w.view.get(), start->rect().center());
        w.startOnFreePort();
        QCoreApplication::processEvents();
        // Maps a button's rectangle into the view's coordinates as well, so that it can be
        // compared with the remembered spot although the buttons sit in different panels.
        const auto under = [&](const char* name) {
            QPushButton* b = w.button(name);
            return QRect(b->mapTo(w.view.get(), QPoint()), b->size()).contains(spot);
        };
        // A second click where Start Sharing was stops, and never draws a new code.
        QVERIFY(under("stopButton"));
        QVERIFY(!under("newCodeButton"));

        // Emptied first, so that text left over from earlier cannot pass for the copied code.
        QApplication::clipboard()->clear();
        w.click("copyCodeButton");
        QCOMPARE(QApplication::clipboard()->text(), w.model->code());
        // The label shows the code with a gap, as in "042 917"; the clipboard must hold the six
        // digits without it.
        QVERIFY(QRegularExpression("^\\d{6}$").match(QApplication::clipboard()->text()).hasMatch());
    }

    void panelsSwapWithSharing() {
        Window w;
        w.chooseShare();
        w.startOnFreePort();
        QVERIFY(w.model->running());
        QVERIFY(w.shows("runningPanel"));
        QVERIFY(!w.shows("stoppedPanel"));
        // This Window was given no addresses, so the running panel has none to offer and shows the
        // hint instead.
        QVERIFY(w.shows("noNetworkHint"));

        QTest::mouseClick(w.button("stopButton"), Qt::LeftButton);
        QVERIFY(!w.model->running());
        QVERIFY(w.shows("stoppedPanel"));
        QVERIFY(!w.shows("runningPanel"));
        // The log is newest first, so the first line is the one the stop has just written.
        QCOMPARE(w.model->log().first().text, "Stopped");
    }

    void returnStartsAndControlPeriodStops() {
        Window w;
        w.chooseShare();
        w.view->activateWindow();
        // Shortcuts and focus work only in the active window, so the test waits for activation
        // before it sends keys.
        QVERIFY(QTest::qWaitForWindowActive(w.view.get()));
        QLineEdit* field = w.find<QLineEdit>("portField");
        field->setFocus();
        field->clear();
        QTest::keyClicks(field, QString::number(apptest::freePort()));
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY2(w.model->running(), qPrintable(w.model->error()));
        // Sent to the view and not to a button, so it is the shortcut that has to find its way to
        // Stop.
        QTest::keyClick(w.view.get(), Qt::Key_Period, Qt::ControlModifier);
        QTRY_VERIFY(!w.model->running());  // a button's shortcut clicks it after a short flash
        // Return does nothing without a folder to share.
        Window empty;
        empty.view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(empty.view.get()));
        QTest::keyClick(empty.find<QLineEdit>("portField"), Qt::Key_Return);
        // An empty error shows that no start was even tried; a failed attempt would have left its
        // message here.
        QCOMPARE(empty.model->error(), QString());
    }

    void codeIsShownInTwoGroups_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("shown");
        // Only a code of exactly six digits is split, three and three. Other lengths come back
        // unchanged, and the leading zero survives because the code is text, not a number.
        QTest::newRow("six digits") << "042917"
                                    << "042 917";
        QTest::newRow("five") << "12345"
                              << "12345";
        QTest::newRow("seven") << "1234567"
                               << "1234567";
        QTest::newRow("empty") << ""
                               << "";
    }
    void codeIsShownInTwoGroups() {
        QFETCH(QString, code);
        QFETCH(QString, shown);
        QCOMPARE(ContentView::groupedCode(code), shown);
    }

    void codeLabelFollowsTheModel() {
        Window w;
        w.chooseShare();
        w.startOnFreePort();
        auto* label = w.find<QLabel>("codeLabel");
        QCOMPARE(label->text(), ContentView::groupedCode(w.model->code()));
        // Either answer will do: the font may ask for fixed pitch itself, or the font the system
        // resolves it to may have it.
        QVERIFY(label->font().fixedPitch() || QFontInfo(label->font()).fixedPitch());
        QCOMPARE(label->font().pointSize(), 40);
        // Drawing a new code has to reach the label at once, so it is compared with the model's
        // code as it is after the click.
        QTest::mouseClick(w.button("newCodeButton"), Qt::LeftButton);
        QCOMPARE(label->text(), ContentView::groupedCode(w.model->code()));
        QCOMPARE(w.model->log().first().text, "New pairing code");
    }

    void addressLinesUseThePortTextAsTypedAndCopy() {
        Window w({{"192.168.1.20", "en0"}, {"169.254.3.7", "en5"}});
        w.chooseShare();
        const std::uint16_t port = w.startOnFreePort(" ");
        QVERIFY2(w.model->running(), qPrintable(w.model->error()));
        QVERIFY(!w.shows("noNetworkHint"));

        const QList<QLabel*> lines = w.view->findChildren<QLabel*>("addressLine");
        const QList<QLabel*> notes = w.view->findChildren<QLabel*>("addressNote");
        QCOMPARE(lines.size(), 2);
        const QString first = QStringLiteral("192.168.1.20:%1 ").arg(port);
        QCOMPARE(lines[0]->text(), first);
        QCOMPARE(lines[1]->text(), QStringLiteral("169.254.3.7:%1 ").arg(port));
        QCOMPARE(notes[0]->text(), "en0");
        // 169.254.x.x is the link-local range, which two devices joined directly give themselves,
        // so the note says that instead of the interface's name, as it does for the first address.
        QCOMPARE(notes[1]->text(), "USB / direct link");

        QApplication::clipboard()->setText("something else");
        QPushButton* copy = w.view->findChildren<QPushButton*>("copyButton")[0];
        // Measured while the button still reads "Copy". The minimum width checked below must be no
        // smaller, so the change of text cannot make the button shrink.
        const int width = copy->width();
        QTest::mouseClick(copy, Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), first);
        // It says so for a moment, without the row shifting under the pointer.
        QCOMPARE(copy->text(), "Copied");
        QVERIFY(copy->minimumWidth() >= width);
        QTRY_COMPARE(copy->text(), "Copy");
    }

    void theBrowserSwitchStaysInSightWhileStopped() {
        Window w;
        auto* check = w.find<QCheckBox>("webCheck");
        QVERIFY(w.shows("webCheck"));
        // While sharing is stopped the switch is shown but disabled, with a note beside it;
        // starting enables the switch and takes the note away.
        QVERIFY(!check->isEnabled());
        QVERIFY(w.shows("webCheckNote"));
        w.chooseShare();
        w.startOnFreePort();
        QVERIFY(check->isEnabled());
        QVERIFY(!w.shows("webCheckNote"));
        check->click();
        QVERIFY(w.model->webOn());
        w.click("stopButton");
        QVERIFY(w.shows("webCheck"));
        QVERIFY(!check->isEnabled());
        // Stopping disables the switch but keeps the choice made while running.
        QVERIFY(check->isChecked());
    }

    void aPhoneIsRenamedFromItsRow() {
        Window w({}, 2);
        w.chooseShare();
        w.startOnFreePort();
        w.env.dialogs.nextPhoneName = "Work phone";
        QList<QWidget*> rows = w.view->findChildren<QWidget*>("phoneRow");
        QTest::mouseClick(rows[1]->findChild<QPushButton*>("renamePhoneButton"), Qt::LeftButton);
        QCOMPARE(w.env.dialogs.namesAskedFor, QStringList{"Phone 1"});
        // The rows are looked up again after the rename, so the checks do not depend on the old
        // widgets having survived it.
        rows = w.view->findChildren<QWidget*>("phoneRow");
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[1]->findChild<QLabel*>("phoneName")->text(), "Work phone");

        // A cancelled question renames nothing.
        w.env.dialogs.nextPhoneName.reset();
        QTest::mouseClick(rows[0]->findChild<QPushButton*>("renamePhoneButton"), Qt::LeftButton);
        QCOMPARE(w.view->findChildren<QLabel*>("phoneName")[0]->text(), "Phone 0");
    }

    void phoneRowsFollowEveryChangeInPlace() {
        Window w({}, 1);
        w.view->resize(760, 800);
        w.chooseShare();
        w.startOnFreePort();
        QCOMPARE(w.readableRows(), QStringList{"Phone 0"});
        // The pointer is kept to tell a row that was updated from one that was built anew with the
        // same text. The clicks further down go through it as well.
        QWidget* first = w.view->findChild<QWidget*>("phoneRow");

        w.pair("Pixel");
        QCOMPARE(w.readableRows(), (QStringList{"Phone 0", "Pixel"}));
        QCOMPARE(w.view->findChild<QWidget*>("phoneRow"), first);  // kept, not rebuilt
        QVERIFY2(w.hiddenTabStops().isEmpty(), qPrintable(w.hiddenTabStops().join(", ")));

        w.env.dialogs.nextPhoneName = "Work phone";
        QTest::mouseClick(first->findChild<QPushButton*>("renamePhoneButton"), Qt::LeftButton);
        QCOMPARE(w.readableRows(), (QStringList{"Work phone", "Pixel"}));
        QCOMPARE(first->findChild<QPushButton*>("forgetPhoneButton")->accessibleName(),
                 "Forget Work phone");
        // The rename question names the phone as it is called now.
        QTest::mouseClick(first->findChild<QPushButton*>("renamePhoneButton"), Qt::LeftButton);
        QCOMPARE(w.env.dialogs.namesAskedFor.last(), "Work phone");

        // forgetAnswer is still false here, and the row goes all the same: forgetting a single
        // phone does not hang on that question.
        QTest::mouseClick(first->findChild<QPushButton*>("forgetPhoneButton"), Qt::LeftButton);
        QCOMPARE(w.readableRows(), QStringList{"Pixel"});
        // The row must be gone from the view and not merely hidden, so `first` must not be used
        // from here on.
        QCOMPARE(w.view->findChildren<QWidget*>("phoneRow").size(), 1);

        w.env.dialogs.forgetAnswer = true;
        w.click("forgetButton");
        QCOMPARE(w.readableRows(), QStringList{});
        // A phone paired after the list was emptied has to bring the list back into sight, not
        // just add a row to it.
        w.pair("Q10");
        QCOMPARE(w.readableRows(), QStringList{"Q10"});
        QVERIFY2(w.hiddenTabStops().isEmpty(), qPrintable(w.hiddenTabStops().join(", ")));
    }

    void nothingHiddenTakesFocus() {
        // Six phones are more than the list has room for, so some rows are scrolled out of sight
        // while this walks the focus chain.
        Window w({{"192.168.1.20", "wlan0"}}, 6);
        w.model->setWeb(true);
        w.chooseShare();
        w.startOnFreePort();
        w.view->resize(760, 800);
        w.pair("Pixel");
        QVERIFY2(w.hiddenTabStops().isEmpty(), qPrintable(w.hiddenTabStops().join(", ")));
        // Folded behind "Show", the rows take no focus either.
        w.view->resize(760, 480);
        // Makes sure the fold is in force; without it the check below would only repeat the one
        // for the tall window.
        QVERIFY(w.view->compact());
        // Pairing while the list is folded adds a row to a hidden list, and the new row must not
        // become reachable by Tab.
        w.pair("Q10");
        QVERIFY2(w.hiddenTabStops().isEmpty(), qPrintable(w.hiddenTabStops().join(", ")));
    }

    void aShortWindowFoldsTheQrCodeAndThePhones() {
        Window w({{"192.168.1.20", "wlan0"}}, 6);
        w.model->setWeb(true);
        w.chooseShare();
        w.startOnFreePort();
        w.view->resize(760, 800);
        QVERIFY(!w.view->compact());
        QVERIFY(w.shows("webQrCode") && w.shows("phonesList"));
        QVERIFY(!w.shows("phonesToggle"));
        // Six phones take no more room than four rows.
        QWidget* rows = w.find("phonesList")->parentWidget();
        // The parent bounds how much of the list is seen, so its height is the one measured. With
        // rows 30 high the limit is 122, while six rows would need 180.
        QVERIFY(rows->height() <= 4 * w.view->findChildren<QWidget*>("phoneRow")[0]->height() + 2);

        w.view->resize(760, 480);
        QVERIFY(w.view->compact());
        QVERIFY(!w.shows("webQrCode") && !w.shows("phonesList"));
        // The link stays when the QR code goes, so the address for the browser can still be read
        // in a short window.
        QVERIFY(w.shows("webLink"));
        QVERIFY(w.shows("phonesToggle"));
        w.click("phonesToggle");
        QVERIFY(w.shows("phonesList"));
        // Growing the window brings the QR code back without a click.
        w.view->resize(760, 800);
        QVERIFY(w.shows("webQrCode") && w.shows("phonesList"));
    }

    void tabFollowsTheReadingOrder() {
        Window w({{"192.168.1.20", "wlan0"}}, 1);
        w.view->resize(760, 800);
        w.chooseShare();
        w.startOnFreePort();
        // Rows made after the panels (addresses, phones) sit where they are read, not last.
        // The band under the folder is read by its columns: code and addresses, then the
        // buttons beside them.
        const QStringList expected{
            "chooseButton",  "refreshButton", "copyButton",         "stopButton",
            "newCodeButton", "uploadsCheck",  "uploadFolderButton", "showUploadsButton",
            "webCheck",      "forgetButton",  "renamePhoneButton",  "forgetPhoneButton",
            "logView",       "transfersView", "notificationsCheck", "autostartCheck"};
        QStringList seen;
        QWidget* at = w.button("chooseButton");
        // Stops once every expected name has been seen, or after 200 steps if one is missing,
        // which leaves `seen` too short and fails the comparison.
        for (int i = 0; i < 200 && seen.size() < expected.size(); ++i) {
            const QString name = at->objectName();
            // Names outside the list are skipped, so a new control does not break this test until
            // it is added above. A name met twice counts at its first place.
            if (expected.contains(name) && !seen.contains(name) && at->isVisibleTo(w.view.get()) &&
                at->isEnabled()) {
                seen << name;
            }
            at = at->nextInFocusChain();
        }
        QCOMPARE(seen, expected);
    }

    void pairedTextAndForgetButton_data() {
        QTest::addColumn<int>("phones");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("button");
        // Covers the wording for none, the singular for one and the plural from two on. The button
        // that forgets phones is shown only when there is one to forget.
        QTest::newRow("none") << 0 << "No phones paired yet" << false;
        QTest::newRow("one") << 1 << "1 phone paired" << true;
        QTest::newRow("two") << 2 << "2 phones paired" << true;
        QTest::newRow("many") << 12 << "12 phones paired" << true;
    }
    void pairedTextAndForgetButton() {
        QFETCH(int, phones);
        QFETCH(QString, text);
        QFETCH(bool, button);
        Window w({}, phones);
        w.chooseShare();
        w.startOnFreePort();
        QCOMPARE(w.find<QLabel>("pairedLabel")->text(), text);
        QCOMPARE(w.shows("forgetButton"), button);
    }

    void forgetAsksFirst() {
        Window w({}, 2);
        w.chooseShare();
        w.startOnFreePort();
        // A copy from before the click, to show that a refused question leaves no line in the log
        // either.
        const QList<LogLine> log = w.model->log();

        w.env.dialogs.forgetAnswer = false;
        w.click("forgetButton");
        QCOMPARE(w.env.dialogs.forgetQuestions, 1);
        QCOMPARE(w.model->pairedCount(), 2);
        QCOMPARE(w.model->log(), log);
        // Opens a second store on the same directory, so the count comes from what is saved there
        // and not from the model's memory.
        QCOMPARE(transfercore::TokenStore(w.env.state).all().size(), 2u);

        w.env.dialogs.forgetAnswer = true;
        w.click("forgetButton");
        QCOMPARE(w.model->pairedCount(), 0);
        QCOMPARE(w.find<QLabel>("pairedLabel")->text(), "No phones paired yet");
        QVERIFY(!w.shows("forgetButton"));
        QCOMPARE(transfercore::TokenStore(w.env.state).all().size(), 0u);
    }

    void eachPhoneIsListedWithItsOwnForget() {
        Window w({}, 2);
        w.chooseShare();
        w.startOnFreePort();
        QList<QWidget*> rows = w.view->findChildren<QWidget*>("phoneRow");
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0]->findChild<QLabel*>("phoneName")->text(), "Phone 0");
        // Only the start of the text is checked, as the date after it depends on the day the test
        // runs.
        QVERIFY(rows[0]->findChild<QLabel*>("phoneDate")->text().startsWith("paired "));
        auto* forget = rows[1]->findChild<QPushButton*>("forgetPhoneButton");
        QCOMPARE(forget->accessibleName(), "Forget Phone 1");

        QTest::mouseClick(forget, Qt::LeftButton);
        QCOMPARE(w.model->pairedCount(), 1);
        QCOMPARE(w.find<QLabel>("pairedLabel")->text(), "1 phone paired");
        rows = w.view->findChildren<QWidget*>("phoneRow");
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0]->findChild<QLabel*>("phoneName")->text(), "Phone 0");
        // The store on disk must have lost the second phone and kept the first, so removing the
        // wrong one would show here.
        const auto left = transfercore::TokenStore(w.env.state).all();
        QCOMPARE(left.size(), 1u);
        QCOMPARE(left[0].device, std::string("Phone 0"));
    }

    void aPairingPauseShowsItsCountdownAndTheCodeAsNotYetUsable() {
        // Seconds are written as minutes and two-digit seconds: 45 gives 0:45, 60 rolls over to
        // 1:00, and 5 is padded to 0:05.
        QCOMPARE(ContentView::pauseText(45),
                 "Pairing paused for every phone \u2014 try again in 0:45");
        QCOMPARE(ContentView::pauseText(60),
                 "Pairing paused for every phone \u2014 try again in 1:00");
        QCOMPARE(ContentView::pauseText(5),
                 "Pairing paused for every phone \u2014 try again in 0:05");

        Window w;
        w.chooseShare();
        const std::uint16_t port = w.startOnFreePort();
        QVERIFY(!w.shows("pauseLabel"));
        QVERIFY(!w.shows("noticeLabel"));
        QVERIFY(w.find("codeLabel")->isEnabled());
        // Must differ from the real code, or the request would pair a phone. "000000" serves
        // unless that happens to be the code, and then "111111" does.
        const std::string wrong = w.model->code() == "000000" ? "111111" : "000000";
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
            testsupport::requestFrom(from, port, "POST", "/api/pair?code=" + wrong);
        }
        QTRY_VERIFY(w.shows("pauseLabel"));
        // Keeps the first text seen, so that the wait below can tell when the countdown has moved
        // on.
        const QString shown = w.find<QLabel>("pauseLabel")->text();
        QVERIFY2(shown.startsWith("Pairing paused for every phone \u2014 try again in "),
                 qPrintable(shown));
        QVERIFY(w.shows("noticeLabel"));
        QCOMPARE(w.find<QLabel>("noticeLabel")->text(),
                 "Someone on the network is trying pairing codes (from 4 addresses)");
        QVERIFY(!w.find("codeLabel")->isEnabled());
        // It counts down by itself.
        QTRY_VERIFY_WITH_TIMEOUT(w.find<QLabel>("pauseLabel")->text() != shown, 3000);

        // A new code ends the pause at once: both messages go, and the code is shown as usable
        // again.
        w.click("newCodeButton");
        QVERIFY(!w.shows("pauseLabel"));
        QVERIFY(!w.shows("noticeLabel"));
        QVERIFY(w.find("codeLabel")->isEnabled());
    }

    void buttonsSayWhatTheyDoAndCopySaysItCopied() {
        Window w(std::vector<transfercore::LocalAddress>{{"192.168.1.20", "en0"}});
        w.chooseShare();
        const std::uint16_t port = w.startOnFreePort();
        // Goes through the hidden buttons too, since a panel not shown now may be shown later; a
        // failure prints the object name of the button without a name for screen readers.
        for (QPushButton* b : w.view->findChildren<QPushButton*>()) {
            QVERIFY2(!b->accessibleName().isEmpty(), qPrintable(b->objectName()));
        }
        QPushButton* copy = w.button("copyButton");
        QCOMPARE(copy->accessibleName(), QStringLiteral("Copy 192.168.1.20:%1").arg(port));
        QTest::mouseClick(copy, Qt::LeftButton);
        QCOMPARE(copy->text(), "Copied");
        QTRY_COMPARE_WITH_TIMEOUT(copy->text(), "Copy", 3000);
        // Alt shortcuts on the main buttons.
        for (const char* name : {"newCodeButton", "stopButton", "showUploadsButton"}) {
            // An "&" in a button's text is Qt's mark for its Alt shortcut.
            QVERIFY2(w.button(name)->text().contains(u'&'), name);
        }
        QVERIFY(w.button("chooseButton")->text().contains(u'&'));
    }

    void startFailureShowsTheErrorUntilTheNextStart() {
        Window w;
        w.chooseShare();
        std::uint16_t busy = 0;
        // Held in a variable until the test ends: the port stays taken only while this socket is
        // open, and the start below has to find it taken.
        const transfercore::UniqueFd holder = apptest::occupiedPort(busy);
        w.find<QLineEdit>("portField")->clear();
        QTest::keyClicks(w.find<QLineEdit>("portField"), QString::number(busy));
        w.click("startButton");
        QVERIFY(w.shows("stoppedPanel"));
        QVERIFY(w.shows("errorLabel"));
        QCOMPARE(
            w.find<QLabel>("errorLabel")->text(),
            QStringLiteral("Port %1 is already in use. Is Pellorin already running?").arg(busy));

        // The next start uses another port; when it succeeds the earlier message must go and not
        // linger beside the running panel.
        w.startOnFreePort();
        QVERIFY(w.shows("runningPanel"));
        QVERIFY(!w.shows("errorLabel"));
    }

    void uploadPathLineFollowsTheSwitch() {
        Window w;
        w.chooseShare();
        w.startOnFreePort();
        QVERIFY(!w.shows("uploadPath"));
        // Looked up inside the running panel, so the click goes to the switch that is in sight
        // while sharing.
        auto* check = w.find<QWidget>("runningPanel")->findChild<QCheckBox*>("uploadsCheck");
        QTest::mouseClick(check, Qt::LeftButton);
        QVERIFY(w.model->uploadsOn());
        QVERIFY(w.shows("uploadPath"));
        QCOMPARE(w.find<ElidedLabel>("uploadPath")->fullText(),
                 "Files from the phone go to " + w.env.share + "/From BlackBerry");
        QTest::mouseClick(check, Qt::LeftButton);
        QVERIFY(!w.model->uploadsOn());
        QVERIFY(!w.shows("uploadPath"));

        // Uploads have just been switched off again, and the button must still open the upload
        // folder.
        w.click("showUploadsButton");
        QCOMPARE(w.env.dialogs.revealed, QStringList{w.env.share + "/From BlackBerry"});
    }

    void longPathsAreShortenedInTheMiddle() {
        Window w;
        // Eight times 22 characters less the trailing space makes a name of 175, too long for the
        // 600-pixel window yet within the 255 bytes that common Linux file systems allow for one
        // name.
        const QString deep =
            w.env.makeFolder(QString("very long folder name ").repeated(8).trimmed() + "/end");
        w.env.dialogs.nextFolder = deep;
        w.click("chooseButton");
        auto* label = w.find<ElidedLabel>("folderPath");
        QCOMPARE(label->fullText(), deep);
        // The ellipsis must stand in the middle: the start of the path and its last folder both
        // stay readable, and the tool tip has the whole path.
        QVERIFY(label->text().contains(QChar(0x2026)));
        QVERIFY(label->text().startsWith(deep.left(4)));
        QVERIFY(label->text().endsWith("/end"));
        QCOMPARE(label->toolTip(), deep);
    }

    void outsideTextIsNeverMarkup() {
        // A device name with markup must show as the characters it is made of.
        Window w;
        // The slash in "</a>" splits this into two nested folders, but the path as a whole still
        // spells out the markup that the label has to show literally.
        const QString folder = w.env.makeFolder("<a href=\"x\">link</a>");
        w.env.dialogs.nextFolder = folder;
        w.click("chooseButton");
        w.startOnFreePort();
        // The device name arrives percent-encoded; decoded it is <b>Q10</b>, and the log line must
        // contain those very characters.
        QCOMPARE(testsupport::request(w.model->portText().toUShort(), "POST",
                                      "/api/pair?code=" + w.model->code().toStdString() +
                                          "&device=%3Cb%3EQ10%3C%2Fb%3E")
                     .status,
                 200);
        QTRY_COMPARE(w.model->log().first().text, "Paired <b>Q10</b> (127.0.0.1)");
        // Nor can a line break in a name pass for a log line of its own.
        QCOMPARE(testsupport::request(w.model->portText().toUShort(), "POST",
                                      "/api/pair?code=" + w.model->code().toStdString() +
                                          "&device=Q10%0A12%3A00%3A00%20Received%20x")
                     .status,
                 200);
        QTRY_COMPARE(w.model->log().first().text, "Paired Q10\n12:00:00 Received x (127.0.0.1)");
        // The log keeps the name as it came, line break included, while the list's model shows the
        // break as the visible symbol U+240A, so the entry stays on one line.
        QCOMPARE(w.model->logModel()->index(0, LogModel::textColumn).data().toString(),
                 QString::fromUtf8("Paired Q10\u240a12:00:00 Received x (127.0.0.1)"));
        // Nor can a bidirectional override make a name read backwards ("exe.pdf" for
        // "fdp.exe").
        QCOMPARE(testsupport::request(w.model->portText().toUShort(), "POST",
                                      "/api/pair?code=" + w.model->code().toStdString() +
                                          "&device=invoice%E2%80%AEfdp.exe")
                     .status,
                 200);
        QTRY_COMPARE(w.model->log().first().text,
                     QString::fromUtf8("Paired invoice\u202efdp.exe (127.0.0.1)"));
        // The three bytes E2 80 AE are U+202E in UTF-8. The log line holds the character itself;
        // the list writes out its code point, so it has no effect on the order of the letters.
        QCOMPARE(w.model->logModel()->index(0, LogModel::textColumn).data().toString(),
                 "Paired invoice[U+202E]fdp.exe (127.0.0.1)");
        // Covers further direction controls, each replaced by its code point in brackets, while
        // the ordinary "a" between them is left alone.
        QCOMPARE(visibleControls(QString::fromUtf8("\u2066a\u2069\u200e\u200f\u061c\u202a")),
                 "[U+2066]a[U+2069][U+200E][U+200F][U+061C][U+202A]");
        // Runs after the pairings, so labels made for the new phones are checked along with the
        // fixed ones.
        for (QLabel* label : w.view->findChildren<QLabel*>()) {
            QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName()));
            QVERIFY(!label->openExternalLinks());
        }
        QCOMPARE(w.find<ElidedLabel>("folderPath")->fullText(), folder);
    }

    void logListShowsTimesNewestFirst() {
        Window w;
        w.chooseShare();
        w.model->stop();
        w.startOnFreePort();
        auto* view = w.find<QTreeView>("logView");
        QCOMPARE(view->model()->rowCount(), 2);
        // Row 0 is the latest line, so the start must be found here and not at the end.
        const QModelIndex newest = view->model()->index(0, LogModel::textColumn);
        QVERIFY(newest.data().toString().startsWith("Sharing "));
        const QModelIndex time = view->model()->index(0, LogModel::timeColumn);
        // The model hands out the time as a value and the column's delegate turns it into text, so
        // the test asks the delegate. displayText belongs to QStyledItemDelegate, hence the cast
        // from the abstract type.
        const auto* delegate =
            qobject_cast<QStyledItemDelegate*>(view->itemDelegateForColumn(LogModel::timeColumn));
        QVERIFY(delegate);
        const QString text = delegate->displayText(time.data(), QLocale());
        QVERIFY2(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(text).hasMatch(),
                 qPrintable(text));
        // The pattern above checks the form; this compares the digits with the time of the newest
        // log line.
        QCOMPARE(text, w.model->log().first().time.toString("HH:mm:ss"));
    }
};

// Supplies main() with a QApplication, which widgets need. The generated moc file is included
// after it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(ContentViewTest)
#include "ContentViewTest.moc"
