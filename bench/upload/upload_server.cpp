// Benchmark server: shares SHARE with uploads on into UPLOADS, pairs one phone into STATE,
// listens on a kernel-chosen port and prints "PORT TOKEN" on one line, then runs until killed.
#include "transfercore/TransferServer.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: upload_server SHARE UPLOADS STATE\n");
        return 2;
    }
    try {
        auto store = std::make_shared<transfercore::TokenStore>(argv[3]);
        const std::string token = store->add("bench");
        auto server = transfercore::TransferServer::create(argv[1], 0, store, std::nullopt,
                                                           std::filesystem::path(argv[2]));
        server->start();
        std::printf("%u %s\n", static_cast<unsigned>(server->boundPort()), token.c_str());
        std::fflush(stdout);
        for (;;) ::pause();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "upload_server: %s\n", error.what());
        return 1;
    }
}
