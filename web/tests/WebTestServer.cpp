// A server for the browser tests: shares a folder with the page on, uploads on and a short
// ticket lifetime, prints the port it listens on (the kernel's choice unless one is given), and
// stops when its standard input closes.
#include "transfercore/TransferServer.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using transfercore::TokenStore;
using transfercore::TransferServer;

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: web-test-server SHARE STATE UPLOADS TICKET_MS [PORT]\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(argc == 6 ? std::atoi(argv[5]) : 0);
    const auto store = std::make_shared<TokenStore>(argv[2]);
    const auto server = TransferServer::create(argv[1], port, store, std::string("123456"),
                                               std::filesystem::path(argv[3]));
    server->setWebPage(true);
    server->setTicketLifetime(std::chrono::milliseconds(std::atol(argv[4])));
    server->start();
    std::printf("%u\n", static_cast<unsigned>(server->boundPort()));
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    server->stop();
    return 0;
}
