// pellorin: shares a folder from the terminal until interrupted.
#include "Options.hpp"
#include "Phones.hpp"
#include "StatusLine.hpp"
#include "Terminal.hpp"
#include "WebBanner.hpp"
#include "transfercore/PageAdvert.hpp"
#include "transfercore/TransferServer.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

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

// For a terminal: the status line has no LF, so line buffering would hold it back until the
// next event line.
void printNow(const std::string& text) {
    print(text);
    std::fflush(stdout);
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
        if (phones.empty()) fail("no phones are paired, so there is none to forget.");
        const auto matching = pellorin::phonesMatching(phones, what);
        if (matching.size() != 1) {
            std::string message =
                matching.empty()
                    ? "no paired phone is named " + pellorin::visible(what) +
                          " or has a token starting with it. The paired phones are:\n"
                    : pellorin::visible(what) + " matches " + std::to_string(matching.size()) +
                          " paired phones. Give the start of the token of the one to forget:\n";
            message += pellorin::phoneLines(matching.empty() ? phones : matching);
            message.pop_back();
            fail(message);
        }
        // The reason a save failed, told here rather than as an event line.
        std::string failure = "the paired phones could not be saved";
        store.setOnSaveFailure(
            [&failure](const TokenStore::SaveFailure& why) { failure = why.text(); });
        if (!store.forget(matching.front().token)) {
            fail(pellorin::visible(matching.front().device) + " is still paired. " +
                 pellorin::visible(failure));
        }
        print("Forgot " + pellorin::phoneLine(matching.front()));
    }
    if (options.listPhones) {
        const auto phones = store.all();
        print(phones.empty() ? std::string("No phones are paired.\n")
                             : pellorin::phoneLines(phones));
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
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    static pellorin::EventOutput output(terminal ? printNow : print, terminal);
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

    const auto addresses = TransferServer::localAddresses();
    const std::uint16_t port = server->port();
    const bool web = options.web;
    server->setOnEvent([addresses, port, web](const ServerEvent& event) {
        output.show(event, pellorin::clockTime(std::chrono::system_clock::now()));
        // A QR code still holding the old code would pair no one: the new one follows the line.
        const auto* lockout = std::get_if<ServerEvent::LockedOut>(&event.value);
        if (web && lockout && lockout->newCode) {
            const std::string qr = pellorin::pageQr(addresses, port, *lockout->newCode, terminal);
            if (!qr.empty()) output.line("\n" + qr + "\n");
        }
    });

    // The page by name too, where the system announces names (a daemon may rename on a clash).
    static transfercore::PageAdvert advert;
    if (web) advert.advertise(server->macName(), port);

    const auto uploadFolder = server->uploadFolder();
    print(pellorin::banner({
        .root = server->rootPath(),
        .uploadFolder = uploadFolder ? std::optional(uploadFolder->string()) : std::nullopt,
        .addresses = addresses,
        .port = port,
        .pairingCode = server->pairingCode(),
        .paired = store->all().size(),
        .web = web,
        .colours = terminal,
        .localName = advert.hostName(),
    }));

    // The status line outlives its events: a notice goes when its pause ends. The thread lives
    // until the process ends (never joined: the process ends by its signal).
    if (terminal) {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                output.tick();
            }
        }).detach();
    }

    // From here on only the server's threads (and that one) work, until Ctrl-C or a termination
    // request: then no new connection is taken, and transfers under way get a moment to finish.
    int signal = 0;
    while (::sigwait(&stopSignals, &signal) != 0) {
    }
    output.endStatus();
    advert.withdraw();
    server->stop();
    server->waitUntilIdle(std::chrono::seconds(2));
    // A pipe or a journal keeps its event lines as they were; a person at a terminal is told.
    if (terminal) output.line("Stopped sharing.\n");
    endBy(signal);
}
