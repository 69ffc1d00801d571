#include "AppTestSupport.hpp"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <random>

namespace apptest {

Environment::Environment() {
    share = makeFolder(QStringLiteral("Shared"));
    state = QFile::encodeName(path(QStringLiteral("state"))).toStdString();
    settings =
        std::make_unique<QSettings>(path(QStringLiteral("settings.ini")), QSettings::IniFormat);
}

QString Environment::makeFolder(const QString& name) const {
    QDir(root.path()).mkpath(name);
    return path(name);
}

std::unique_ptr<ServerModel> Environment::makeModel(
    std::vector<transfercore::LocalAddress> addresses) {
    return std::make_unique<ServerModel>(*settings, state, dialogs,
                                         [addresses] { return addresses; });
}

std::unique_ptr<ServerModel> Environment::makeModelWithFolder() {
    auto model = makeModel();
    dialogs.nextFolder = share;
    model->chooseFolder();
    return model;
}

namespace {
transfercore::UniqueFd boundLoopback(std::uint16_t& port) {
    transfercore::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 1) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        port = 0;
        return {};
    }
    port = ntohs(address.sin_port);
    return fd;
}
}  // namespace

std::uint16_t freePort() {
    // Below the range the kernel hands out to outgoing connections: a port it picked for a
    // listener a moment ago is just as likely to become the local end of some test's client
    // connection before the model listens on it, and the start then fails with "in use".
    static std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 32000);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto port = static_cast<std::uint16_t>(ports(draw));
        transfercore::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return port;
        }
    }
    std::uint16_t port = 0;
    boundLoopback(port);
    return port;
}

transfercore::UniqueFd occupiedPort(std::uint16_t& port) {
    return boundLoopback(port);
}

}  // namespace apptest
