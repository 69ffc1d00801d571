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

    const auto locate = [](const std::string& path) {
        return pellorin::absoluteLocation(pellorin::expandTilde(path));
    };
    const std::filesystem::path folder =
        options.folder ? locate(*options.folder) : pellorin::currentFolder();
    const auto store = std::make_shared<TokenStore>(
        options.stateDir ? locate(*options.stateDir) : TokenStore::defaultDirectory());
    if (options.forget) store->forgetAll();

    std::optional<std::filesystem::path> uploads;
    if (options.uploadsTo) {
        uploads = locate(*options.uploadsTo);
    } else if (options.allowUploads) {
        std::error_code error;
        const std::filesystem::path resolved = std::filesystem::canonical(folder, error);
        uploads = TransferServer::defaultUploadFolder(error ? folder : resolved);
    }

    std::shared_ptr<TransferServer> server;
    try {
        server = TransferServer::create(folder, options.port, store, options.fixedCode, uploads);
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
