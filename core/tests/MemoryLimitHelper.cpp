// memory-limit-helper FOLDER STATE-DIR MIB: shares FOLDER under an address-space limit of MIB
// mebibytes, pairs one phone, prints "port N token T" and serves until its standard input
// ends. Exits 0 then; a process ended by running out of memory is what its tests look for.
#include <execinfo.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "TestSupport.hpp"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    // Where the process was ended, for the test's log (backtrace_symbols_fd needs no memory,
    // and the first backtrace loads what later ones need).
    void* first[4];
    ::backtrace(first, 4);
    static char altStack[1 << 16];
    const stack_t alt{altStack, 0, sizeof altStack};
    ::sigaltstack(&alt, nullptr);
    struct sigaction report {};
    report.sa_handler = [](int signal) {
        void* frames[64];
        ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    };
    report.sa_flags = SA_ONSTACK;
    ::sigaction(SIGSEGV, &report, nullptr);
    ::sigaction(SIGABRT, &report, nullptr);
    const rlim_t limit = std::strtoull(argv[3], nullptr, 10) << 20;
    const rlimit space{limit, limit};
    if (::setrlimit(RLIMIT_AS, &space) != 0) return 3;
    auto store = std::make_shared<transfercore::TokenStore>(argv[2]);
    const std::string token = store->add("limited");
    auto server = transfercore::TransferServer::create(argv[1], 0, store);
    server->start();
    std::printf("port %u token %s\n", server->boundPort(), token.c_str());
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    server->stop();
    return 0;
}
