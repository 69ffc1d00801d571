/*
 * Gives a test surroundings of its own: one temporary folder holds the shared folder, the state
 * path and an INI settings file, and models are built over these. The models ask the fake dialogs,
 * so choosing a folder returns at once. The socket helper hands back a listening loopback socket
 * together with its port.
 */
#include "AppTestSupport.hpp"

#include "TestSupport.hpp"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
    // The lambda holds its own copy of the list, which therefore outlives this call.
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
    // The port stays zero here, which asks the kernel to choose one; getsockname then reads the
    // choice back.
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
    return testsupport::freePort();
}

transfercore::UniqueFd occupiedPort(std::uint16_t& port) {
    return boundLoopback(port);
}

}  // namespace apptest
