// pellorin: shares a folder from the terminal until interrupted.
#include "Options.hpp"
#include "Phones.hpp"
#include "StatusLine.hpp"
#include "Terminal.hpp"
#include "transfercore/TransferServer.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <ctime>

using transfercore::ServerError;
using transfercore::ServerEvent;
using transfercore::TokenStore;
using transfercore::TransferServer;

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "pellorin: %s\n", message.c_str());
    std::exit(1);
}

// One call per piece of output, so the stream's lock keeps it whole against event lines
// printed by other threads.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Blocks the stop signals on this thread before any other exists, so every thread inherits
// the mask and only the main thread's sigwait() sees them. A job a shell started in the
// background inherits SIGINT ignored, and an ignored signal may be dropped before anyone waits
// for it, so both are given their default action first (blocked, it never runs).
sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return signals;
}

// Ends the process by `signal` itself, so the shell sees the status it expects (130 for
// Ctrl-C), as it would had the signal never been handled.
[[noreturn]] void endBy(int signal) {
    std::fflush(stdout);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);  // not reached
}

// --forget-phone and --list-phones: the store alone, no server; another program sharing the
// same state directory meanwhile keeps its phones (the store merges under its lock).
[[noreturn]] void managePhones(TokenStore& store, const pellorin::Options& options) {
    if (options.forgetPhone) {
        const std::string& what = *options.forgetPhone;
        const auto phones = store.all();
        const auto matching = pellorin::phonesMatching(phones, what);
        if (matching.size() != 1) {
            std::string message =
                matching.empty() ? "no paired phone is named " + pellorin::visible(what) +
                                       " or has a token starting with it; the paired phones are:"
                                 : pellorin::visible(what) +
                                       " matches more than one phone; give the start of its token:";
            for (const auto& phone : matching.empty() ? phones : matching) {
                message += '\n';
                message += pellorin::phoneLine(phone);
                message.pop_back();
            }
            fail(message);
        }
        store.forget(matching.front().token);
        std::string line = pellorin::phoneLine(matching.front());
        print("Forgot " + line);
    }
    if (options.listPhones) {
        for (const auto& phone : store.all()) print(pellorin::phoneLine(phone));
    }
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    ::tzset();
    const sigset_t stopSignals = blockStopSignals();

    const auto parsed = pellorin::parseArguments({argv + 1, argv + argc});
    if (std::holds_alternative<pellorin::ShowHelp>(parsed)) {
        print(pellorin::usageText() + "\n");
        return 0;
    }
    if (std::holds_alternative<pellorin::ShowVersion>(parsed)) {
        print(pellorin::versionText() + "\n");
        return 0;
    }
    if (const auto* bad = std::get_if<pellorin::BadArguments>(&parsed)) fail(bad->message);
    const auto& options = std::get<pellorin::Options>(parsed);

    const pellorin::Locations where = pellorin::locate(options);
    // Lives as long as the process: worker threads write through it until the very end.
    static pellorin::EventOutput output(print, ::isatty(STDOUT_FILENO) == 1);
    const auto store = std::make_shared<TokenStore>(where.stateDir);
    store->setOnSaveFailure([](const TokenStore::SaveFailure& failure) {
        output.line(pellorin::eventLine(pellorin::clockTime(std::chrono::system_clock::now()),
                                        failure.text()));
    });
    if (options.forget) store->forgetAll();
    if (options.listPhones || options.forgetPhone) managePhones(*store, options);

    std::shared_ptr<TransferServer> server;
    try {
        server = TransferServer::create(where.folder, options.port, store, options.fixedCode,
                                        where.uploadFolder);
        server->setWebPage(options.web);
        server->start();
    } catch (const ServerError& error) {
        fail(pellorin::visible(error.description()));
    }

    server->setOnEvent([](const ServerEvent& event) {
        output.show(event, pellorin::clockTime(std::chrono::system_clock::now()));
    });

    const auto uploadFolder = server->uploadFolder();
    print(pellorin::banner({
        .root = server->rootPath(),
        .uploadFolder = uploadFolder ? std::optional(uploadFolder->string()) : std::nullopt,
        .addresses = TransferServer::localAddresses(),
        .port = server->port(),
        .pairingCode = server->pairingCode(),
        .paired = store->all().size(),
        .web = options.web,
    }));

    // From here on only the server's threads work, until Ctrl-C or a termination request: then
    // no new connection is taken, and transfers under way get a moment to finish.
    int signal = 0;
    while (::sigwait(&stopSignals, &signal) != 0) {
    }
    server->stop();
    server->waitUntilIdle(std::chrono::seconds(2));
    endBy(signal);
}
