// A server for tests that need one in a process of its own (to kill it, or to run it under
// resource limits): shares SHARE with uploads on into UPLOADS, keeps paired phones in STATE,
// listens on a kernel-chosen port, prints that port on a line of its own and runs until killed.
#include "transfercore/TransferServer.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: upload_test_server SHARE UPLOADS STATE\n");
        return 2;
    }
    try {
        auto store = std::make_shared<transfercore::TokenStore>(argv[3]);
        auto server = transfercore::TransferServer::create(argv[1], 0, store, std::nullopt,
                                                           std::filesystem::path(argv[2]));
        server->start();
        std::printf("%u\n", static_cast<unsigned>(server->boundPort()));
        std::fflush(stdout);
        for (;;) ::pause();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "upload_test_server: %s\n", error.what());
        return 1;
    }
}
