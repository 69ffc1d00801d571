// pellorin-screenshots DIR [--dark] [--prefix NAME] [--every-state]: renders the real window,
// stopped and sharing with the browser page on and phones paired, into DIR/NAME-stopped.png and
// DIR/NAME-sharing.png (NAME is "window" unless given), at the size the window opens at on the
// screen it is on; --every-state adds DIR/NAME-started.png, sharing before anything else
// happened, and DIR/NAME-guessing.png, pairing paused while four addresses try codes; --dark
// uses a dark palette. Everything it touches lives in a temporary folder: its own settings, token
// store and shared folder. The addresses shown are examples, so no picture gives away the
// network of the machine that made it; the server is real, two phones pair with it over loopback
// and one starts an upload. The download in flight beside it is a made-up progress report: a
// real one ends before a picture can be taken.
#include "AppShell.hpp"
#include "AppWindow.hpp"
#include "ContentView.hpp"
#include "Dialogs.hpp"
#include "ServerModel.hpp"

#include "transfercore/UniqueFd.hpp"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPalette>
#include <QSettings>
#include <QStyleFactory>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Linux's flag names; where a system lacks them (macOS), a socket open across a fork is harmless
// here, and the server this tool starts ignores SIGPIPE for the whole process.
#if !defined(SOCK_CLOEXEC)
#define SOCK_CLOEXEC 0
#endif
#if !defined(MSG_NOSIGNAL)
#define MSG_NOSIGNAL 0
#endif

#include <cstdio>
#include <string>

namespace {

class ScriptedDialogs final : public Dialogs {
  public:
    QString folder;
    std::optional<QString> chooseFolder(FolderPurpose, const QString&) override { return folder; }
    std::optional<QString> askPhoneName(const QString&) override { return std::nullopt; }
    bool confirmForget() override { return false; }
    void reveal(const QString&) override {}
    bool confirmQuitDuringTransfers(int) override { return true; }
    bool confirmStopDuringTransfers(int) override { return true; }
};

// Sends one request to 127.0.0.1:`port` from the loopback address `from` and waits for the
// server to close.
bool sendToLoopback(std::uint16_t port, const std::string& request,
                    const char* from = "127.0.0.1") {
    transfercore::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return false;
    }
    char buffer[4096];
    while (::recv(fd.get(), buffer, sizeof buffer, 0) > 0) {
    }
    return true;
}

// The default port when nothing listens there, else one the kernel has free.
std::uint16_t portToShow() {
    for (std::uint16_t wanted : {transfercore::TransferServer::defaultPort, std::uint16_t(0)}) {
        transfercore::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(wanted);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            return ntohs(address.sin_port);
        }
    }
    return 0;
}

bool save(QWidget& window, const QString& file) {
    QCoreApplication::processEvents();
    if (!window.grab().save(file)) {
        std::fprintf(stderr, "pellorin-screenshots: cannot write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

// Two phones pair over loopback, one starts an upload, and a made-up download runs beside it.
void pairAndTransfer(ServerModel& model) {
    const std::uint16_t port = model.port().value_or(0);
    for (const char* device : {"Q10", "Z30"}) {
        sendToLoopback(port, "POST /api/pair?code=" + model.code().toStdString() +
                                 "&device=" + device + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    QElapsedTimer waited;
    waited.start();
    while (model.pairedCount() < 2 && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // Two pieces of an upload from Q10, a moment apart: its row stays in flight, waiting for
    // the rest.
    const std::string token = model.phones().isEmpty() ? "" : model.phones()[0].token.toStdString();
    const std::string piece(3000000, 'p');
    for (const int offset : {0, 3000000}) {
        sendToLoopback(
            port,
            "POST /api/upload?id=0123456789abcdef&size=7400000&offset=" + std::to_string(offset) +
                "&name=clip.mov HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "x-transfer-token: " +
                token + "\r\nContent-Length: " + std::to_string(piece.size()) + "\r\n\r\n" + piece);
        waited.restart();
        while (waited.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    using Progress = transfercore::ServerEvent::Progress;
    Progress beach{
        "download-1", Progress::Direction::download, "Holiday/beach.jpg", "127.0.0.1", "Z30", 0,
        8400000,      Progress::Stage::started};
    model.transfers()->apply(beach, 0);
    beach.stage = Progress::Stage::moving;
    beach.bytes = 5200000;
    model.transfers()->apply(beach, 2000);
    waited.restart();
    while (model.transfers()->rowCount() < 2 && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

// Four addresses each try a wrong code: pairing pauses for everyone, and the window says so.
void guessFromFourAddresses(ServerModel& model) {
    const std::uint16_t port = model.port().value_or(0);
    const std::string wrong = model.code() == QStringLiteral("000000") ? "111111" : "000000";
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        sendToLoopback(
            port, "POST /api/pair?code=" + wrong + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", from);
    }
    QElapsedTimer waited;
    waited.start();
    while (model.pairingNotice().isEmpty() && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

QPalette darkPalette() {
    QPalette dark;
    const QColor window(0x2b, 0x2b, 0x2e), base(0x1e, 0x1e, 0x21), text(0xe6, 0xe6, 0xe6);
    dark.setColor(QPalette::Window, window);
    dark.setColor(QPalette::WindowText, text);
    dark.setColor(QPalette::Base, base);
    dark.setColor(QPalette::AlternateBase, window);
    dark.setColor(QPalette::Text, text);
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    // The bevels a dark theme gives frames, dividers and buttons.
    dark.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4e));
    dark.setColor(QPalette::Midlight, QColor(0x42, 0x42, 0x46));
    dark.setColor(QPalette::Mid, QColor(0x32, 0x32, 0x35));
    dark.setColor(QPalette::Dark, QColor(0x22, 0x22, 0x24));
    dark.setColor(QPalette::Shadow, QColor(0x10, 0x10, 0x12));
    dark.setColor(QPalette::ButtonText, text);
    dark.setColor(QPalette::Highlight, QColor(0x2f, 0x6f, 0xd0));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Link, QColor(0x7a, 0xb4, 0xff));
    dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    dark.setColor(QPalette::ToolTipBase, base);
    dark.setColor(QPalette::ToolTipText, text);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    return dark;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    QString prefix = QStringLiteral("window");
    const bool dark = args.removeAll(QStringLiteral("--dark")) > 0;
    const bool everyState = args.removeAll(QStringLiteral("--every-state")) > 0;
    if (const qsizetype at = args.indexOf(QStringLiteral("--prefix"));
        at >= 0 && at + 1 < args.size()) {
        prefix = args[at + 1];
        args.remove(at, 2);
    }
    if (args.size() != 1) {
        std::fprintf(stderr,
                     "usage: pellorin-screenshots DIR [--dark] [--prefix NAME] [--every-state]\n");
        return 2;
    }
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (dark) QApplication::setPalette(darkPalette());
    QApplication::setWindowIcon(appIcon());
    const QDir out(args[0]);
    const auto file = [&](const char* state) {
        return out.filePath(prefix + u'-' + QLatin1String(state) + QStringLiteral(".png"));
    };
    QTemporaryDir scratch;
    QDir(scratch.path()).mkpath(QStringLiteral("Pictures/Holiday"));
    QSettings settings(scratch.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    ScriptedDialogs dialogs;
    dialogs.folder = scratch.filePath(QStringLiteral("Pictures"));

    ServerModel model(settings,
                      QFile::encodeName(scratch.filePath(QStringLiteral("state"))).toStdString(),
                      dialogs, [] {
                          return std::vector<transfercore::LocalAddress>{{"192.168.1.20", "wlan0"},
                                                                         {"169.254.3.7", "usb0"}};
                      });
    AppWindow window(new ContentView(model, dialogs));
    window.fitToScreen();
    window.show();

    model.chooseFolder();
    model.setPortText(QString::number(portToShow()));
    if (!save(window, file("stopped"))) return 1;

    model.setUploads(true);
    model.start();
    if (!model.running()) {
        std::fprintf(stderr, "pellorin-screenshots: %s\n", qPrintable(model.error()));
        return 1;
    }
    if (everyState && !save(window, file("started"))) return 1;
    model.setWeb(true);
    pairAndTransfer(model);
    if (!save(window, file("sharing"))) return 1;
    if (!everyState) return 0;
    guessFromFourAddresses(model);
    return save(window, file("guessing")) ? 0 : 1;
}
