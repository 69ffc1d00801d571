// pellorin-screenshots DIR: renders the real window, stopped and then sharing, into
// DIR/window-stopped.png and DIR/window-sharing.png. Everything it touches lives in a temporary
// folder: its own settings, token store and shared folder. The addresses shown are examples, so
// no picture gives away the network of the machine that made it; the server is real and a phone
// pairs with it over loopback.
#include "ContentView.hpp"
#include "Dialogs.hpp"
#include "ServerModel.hpp"

#include "transfercore/UniqueFd.hpp"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

namespace {

class ScriptedDialogs final : public Dialogs {
  public:
    QString folder;
    std::optional<QString> chooseFolder(const QString&) override { return folder; }
    bool confirmForget() override { return false; }
    void reveal(const QString&) override {}
    bool confirmQuitDuringTransfers(int) override { return true; }
};

// Sends one request to 127.0.0.1:`port` and waits for the server to close.
bool sendToLoopback(std::uint16_t port, const std::string& request) {
    transfercore::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: pellorin-screenshots DIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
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
    ContentView window(model, dialogs);
    window.setWindowTitle(QStringLiteral("Pellorin"));
    window.setMinimumSize(540, 520);
    window.resize(600, 600);
    window.show();

    model.chooseFolder();
    model.setPortText(QString::number(portToShow()));
    if (!save(window, out.filePath(QStringLiteral("window-stopped.png")))) return 1;

    model.setUploads(true);
    model.start();
    if (!model.running()) {
        std::fprintf(stderr, "pellorin-screenshots: %s\n", qPrintable(model.error()));
        return 1;
    }
    const std::string pairing = "POST /api/pair?code=" + model.code().toStdString() +
                                "&device=Q10 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    sendToLoopback(model.port().value_or(0), pairing);
    QElapsedTimer waited;
    waited.start();
    while (model.pairedCount() == 0 && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return save(window, out.filePath(QStringLiteral("window-sharing.png"))) ? 0 : 1;
}
