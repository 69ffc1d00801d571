// bench-server FOLDER STATE-DIR [PORT [UPLOADS]]: shares FOLDER on PORT (0: one the kernel picks)
// on all IPv4 addresses, with uploads into UPLOADS when given, pairs one phone, prints "port N"
// and "token T", and serves until killed. BENCH_WEB_PAGE set: with the browser page on.
// SIGUSR1 prints the most worker threads that were alive at once and the threads alive now.
#include "net/WorkerPool.hpp"
#include "transfercore/TransferServer.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

int threadsNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench-server FOLDER STATE-DIR [PORT [UPLOADS]]\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(argc > 3 ? std::atoi(argv[3]) : 0);

    // SIGUSR1 is taken by sigwait below, in every thread the server starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        auto store = std::make_shared<transfercore::TokenStore>(argv[2]);
        const std::string token = store->add("bench");
        std::optional<std::filesystem::path> uploads;
        if (argc > 4) uploads = argv[4];
        auto server =
            transfercore::TransferServer::create(argv[1], port, store, std::nullopt, uploads);
        // The browser page's own endpoints (the folder archive, thumbnails) are measured with it on.
        if (std::getenv("BENCH_WEB_PAGE") != nullptr) server->setWebPage(true);
        server->start();
        std::printf("port %u\ntoken %s\n", server->boundPort(), token.c_str());
        std::fflush(stdout);
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0) continue;
            std::printf("peak-workers %zu threads %d\n",
                        transfercore::WorkerPool::shared().peakThreadCount(), threadsNow());
            std::fflush(stdout);
        }
    } catch (const transfercore::ServerError& error) {
        std::fprintf(stderr, "bench-server: %s\n", error.description().c_str());
        return 1;
    }
}
