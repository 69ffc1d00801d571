// Downloads, listings and uploads whole under the socket semantics of macOS and the BSDs, where
// an accepted socket comes out non-blocking when its listener is, and sendfile() is missing
// (run with the preloaded AcceptShim). The workers' transfers are blocking; a non-blocking
// socket would end them at the first full send buffer or the first piece not yet arrived.
#include "TestSupport.hpp"
#include "UploadClient.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace fs = std::filesystem;
using testsupport::ServerFixture;
using testsupport::UploadClient;

namespace {

// Establishes first, with a hand-made listener and client, that the replaced socket calls are in
// force, then moves data through a server that has uploads switched on. The server tests share a
// fixture that pairs while it is being built, so each starts with its own server and token. Their
// payloads are sized to need many sends or reads, and each compares what arrived with what it
// generated. The download and the listing go through one request helper, while the upload drives
// its connections piece by piece.
TEST(InheritedNonBlock, TheShimGivesTheSemanticsUnderTest) {
    ASSERT_NE(::dlsym(RTLD_DEFAULT, "pellorinAcceptShimLoaded"), nullptr)
        << "run with LD_PRELOAD of the accept shim (ctest does)";
    const transfercore::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    // The port was left at zero, so the kernel chose one in bind(); this reads it back for the
    // connect below.
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::fcntl(listener.get(), F_SETFL, O_NONBLOCK);
    const transfercore::UniqueFd client(testsupport::connectTo(ntohs(address.sin_port)));
    ASSERT_TRUE(client);
    // The listener is already non-blocking, so accept4() would fail at once if the connection were
    // not queued yet. The wait is bounded at ten seconds.
    pollfd ready{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    const transfercore::UniqueFd accepted(
        ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    // SOCK_NONBLOCK was not passed to accept4(), so Linux alone would leave the flag clear; it can
    // only have come from the listener.
    EXPECT_NE(::fcntl(accepted.get(), F_GETFL) & O_NONBLOCK, 0);
    off_t offset = 0;
    EXPECT_EQ(::sendfile(client.get(), accepted.get(), &offset, 1), -1);
}

struct InheritedNonBlockServer : ::testing::Test {
    ServerFixture fixture{std::nullopt, /*uploads=*/true};
    // Must stay below the fixture: members are initialised in declaration order, and pairing needs
    // the server.
    std::string token = fixture.pair();

    testsupport::Response get(const std::string& target) const {
        return testsupport::request(fixture.port(), "GET", target, {{"X-Transfer-Token", token}});
    }
};

TEST_F(InheritedNonBlockServer, AnEightMebibyteDownloadArrivesWhole) {
    const std::string contents = testsupport::randomBytes(8 << 20, 7);
    testsupport::writeFile(fixture.share / "big.bin", contents);
    const testsupport::Response answer = get("/api/file?path=big.bin");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), contents.size());
    EXPECT_EQ(testsupport::checksum(answer.body), testsupport::checksum(contents));
}

TEST_F(InheritedNonBlockServer, AListingLargerThanTheSocketBufferArrivesWhole) {
    const fs::path folder = fixture.share / "Many";
    fs::create_directory(folder);
    // The padding makes names long: 20000 names of at least 180 characters are over 3.6 MB before
    // any JSON around them.
    const std::string padding(180, 'x');
    constexpr int files = 20000;
    for (int i = 0; i < files; ++i) {
        testsupport::writeFile(folder / testsupport::numbered(padding, i, ".txt"), "");
    }
    int sendBuffer = 0;
    socklen_t size = sizeof sendBuffer;
    // Never connected; it only tells this machine's default send buffer size, which the answer has
    // to exceed.
    const transfercore::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::getsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size);

    const testsupport::Response answer = get("/api/list?path=Many");
    ASSERT_EQ(answer.status, 200);
    // Guards the test's own premise: an answer that fitted into the buffer would arrive whole even
    // if a full buffer ended the transfer.
    EXPECT_GT(answer.body.size(), std::size_t(4) * static_cast<std::size_t>(sendBuffer));
    EXPECT_EQ(answer.json()["entries"].size(), std::size_t(files));
}

TEST_F(InheritedNonBlockServer, AnUploadOfSeveralPiecesIsSavedWhole) {
    // Each body follows the interim answer, as a phone sends it, so the server's first read of
    // it finds nothing there yet.
    const UploadClient phone{fixture.port(), token};
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string contents = testsupport::randomBytes((5 << 20) + 12345, 11);
    const auto size = static_cast<std::int64_t>(contents.size());
    // The 5,255,225 bytes make five pieces of 1,048,576 bytes and a last one of 12,345, which
    // substr() cuts short by itself.
    constexpr std::size_t pieceSize = 1 << 20;
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    testsupport::Response last;
    for (std::int64_t offset = 0; offset < size;) {
        const std::string_view body =
            std::string_view(contents).substr(static_cast<std::size_t>(offset), pieceSize);
        const transfercore::UniqueFd fd(testsupport::connectTo(fixture.port()));
        ASSERT_TRUE(testsupport::sendEverything(
            fd.get(),
            phone.pieceHead(id, size, offset, "clip.mov", static_cast<std::int64_t>(body.size()),
                            "Expect: 100-continue\r\n")));
        ASSERT_EQ(testsupport::receiveUpTo(fd.get(), interim.size()), interim);
        ASSERT_TRUE(testsupport::sendEverything(fd.get(), body));
        last = testsupport::parseResponse(testsupport::receiveAll(fd.get()));
        ASSERT_EQ(last.status, 200) << last.raw;
        offset += static_cast<std::int64_t>(body.size());
        // The server's count must equal the sum of the pieces sent so far. A missing field reads
        // as -1 and fails too.
        ASSERT_EQ(last.json().value("have", std::int64_t{-1}), offset) << last.body;
    }
    // Still the answer to the final piece, the one that completes the file.
    EXPECT_TRUE(last.json().contains("done")) << last.body;
    const fs::path saved = *fixture.server->uploadFolder() / "clip.mov";
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ(testsupport::checksum(testsupport::readFile(saved)), testsupport::checksum(contents));
}

}  // namespace
