// exit-helper FOLDER STATE-DIR DELAY-MS: shares FOLDER, asks for its listing, and returns from
// main DELAY-MS later, after stop(), while the listing is still being made. The process must
// exit with status 0 however far the listing got.
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "TestSupport.hpp"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    auto store = std::make_shared<transfercore::TokenStore>(argv[2]);
    const std::string token = store->add("exit");
    auto server = transfercore::TransferServer::create(argv[1], 0, store);
    server->start();
    const std::uint16_t port = server->boundPort();
    std::thread([port, token] {
        testsupport::request(port, "GET", "/api/list", {{"X-Transfer-Token", token}});
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    server->stop();
    return 0;
}
