// pellorin: shares a folder from the terminal until interrupted.
#include "Options.hpp"
#include "Terminal.hpp"
#include "transfercore/TransferServer.hpp"

#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    ::tzset();

    const auto parsed = pellorin::parseArguments({argv + 1, argv + argc});
    if (std::holds_alternative<pellorin::ShowHelp>(parsed)) {
        print(pellorin::usageText() + "\n");
        return 0;
    }
    if (const auto* bad = std::get_if<pellorin::BadArguments>(&parsed)) fail(bad->message);
    const auto& options = std::get<pellorin::Options>(parsed);

    const pellorin::Locations where = pellorin::locate(options);
    const auto store = std::make_shared<TokenStore>(where.stateDir);
    store->setOnSaveFailure([](const TokenStore::SaveFailure& failure) {
        print(pellorin::eventLine(pellorin::clockTime(std::chrono::system_clock::now()),
                                  failure.text()));
    });
    if (options.forget) store->forgetAll();

    std::shared_ptr<TransferServer> server;
    try {
        server = TransferServer::create(where.folder, options.port, store, options.fixedCode,
                                        where.uploadFolder);
        server->start();
    } catch (const ServerError& error) {
        fail(pellorin::visible(error.description()));
    }

    server->setOnEvent([](const ServerEvent& event) {
        print(pellorin::eventLine(pellorin::clockTime(std::chrono::system_clock::now()),
                                  event.text()));
    });

    const auto uploadFolder = server->uploadFolder();
    print(pellorin::banner({
        .root = server->rootPath(),
        .uploadFolder = uploadFolder ? std::optional(uploadFolder->string()) : std::nullopt,
        .addresses = TransferServer::localAddresses(),
        .port = server->port(),
        .pairingCode = server->pairingCode(),
        .paired = store->all().size(),
    }));

    // From here on only the server's threads work; a signal ends the process.
    for (;;) ::pause();
}
