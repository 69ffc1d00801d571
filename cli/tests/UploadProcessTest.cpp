// Uploads against a pellorin process: one that runs out of room for its files, and one that is
// killed in the middle of a piece and started again on the same folders.
#include "Subprocess.hpp"
#include "TestSupport.hpp"
#include "UploadClient.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

const std::string id = "00112233445566778899aabbccddeeff";

// A pellorin started with `argv` to listen on `port`, ready once its banner is out. Only the
// child started here is ever signalled, by its pid.
class ServerProcess {
  public:
    // With `fileSizeLimit`, the child can grow no file beyond that many bytes: writes past it
    // fail as on a full disk (the server must not be ended by the SIGXFSZ that comes with it).
    ServerProcess(const std::vector<std::string>& argv, std::uint16_t port,
                  std::optional<rlim_t> fileSizeLimit = std::nullopt) {
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(output[1], STDOUT_FILENO);
            if (fileSizeLimit) {
                const rlimit limit = {*fileSizeLimit, *fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(output[1]);
        output_ = output[0];
        if (pid_ > 0 && waitForBanner()) port_ = port;
    }

    ~ServerProcess() {
        kill();
        if (output_ >= 0) ::close(output_);
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }

    // SIGKILL, then reaps the child.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    bool waitForBanner() {
        std::string line;
        for (;;) {
            pollfd ready = {output_, POLLIN, 0};
            if (::poll(&ready, 1, 20000) <= 0) return false;
            char c;
            if (::read(output_, &c, 1) != 1) return false;
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line == "Press Ctrl-C to stop.") return true;
            line.clear();
        }
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::uint16_t port_ = 0;
};

struct Folders {
    TempDir share;
    TempDir state;
    std::filesystem::path inbox = share / "inbox";
    // Paired before the server starts: it finds the phone in its state folder.
    std::string token = transfercore::TokenStore(state.path()).add("Test");

    std::uint16_t port = clitest::freePort();

    std::vector<std::string> serverCommand() const {
        return {PELLORIN_BINARY, share.path().string(), "--port",      std::to_string(port),
                "--uploads-to",  inbox.string(),        "--state-dir", state.path().string()};
    }
    std::filesystem::path staging() const { return inbox / ".incoming" / (id + ".part"); }
};

}  // namespace

TEST(UploadProcess, AFailedWriteCutsTheStagingFileBack) {
    Folders folders;
    ServerProcess server(folders.serverCommand(), folders.port, /*fileSizeLimit=*/1'000'000);
    ASSERT_NE(server.port(), 0);
    const UploadClient phone{server.port(), folders.token};

    const std::string contents = randomBytes(1'400'000, 11);
    ASSERT_EQ(phone.piece(id, 1'400'000, 0, "full.bin", contents.substr(0, 700'000)).status, 200);
    const Response failed =
        phone.piece(id, 1'400'000, 700'000, "full.bin", contents.substr(700'000));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.json(),
              nlohmann::json({{"error", "Couldn't write the file on the Mac (disk full?)"}}));
    EXPECT_EQ(phone.status(id, 1'400'000).json(), nlohmann::json({{"have", 700'000}}));
    EXPECT_EQ(checksum(readFile(folders.staging())), checksum(contents.substr(0, 700'000)));
}

TEST(UploadProcess, AnUploadResumesAfterTheServerWasKilledMidPiece) {
    Folders folders;
    const std::string contents = randomBytes(4 * 1048576 + 123, 13);
    const auto size = static_cast<std::int64_t>(contents.size());
    {
        ServerProcess server(folders.serverCommand(), folders.port);
        ASSERT_NE(server.port(), 0);
        const UploadClient phone{server.port(), folders.token};
        for (std::int64_t offset : {0, 1048576}) {
            ASSERT_EQ(
                phone.piece(id, size, offset, "crash.bin", contents.substr(offset, 1048576)).status,
                200);
        }
        // The third piece is under way: accepted (the interim answer came) and half sent.
        const int fd = connectTo(server.port());
        sendEverything(fd, phone.pieceHead(id, size, 2097152, "crash.bin", 1048576,
                                           "Expect: 100-continue\r\n"));
        ASSERT_EQ(receiveUpTo(fd, 25), "HTTP/1.1 100 Continue\r\n\r\n");
        sendEverything(fd, contents.substr(2097152, 500'000));
        server.kill();
        ::close(fd);
    }

    ServerProcess restarted(folders.serverCommand(), folders.port);
    ASSERT_NE(restarted.port(), 0);
    const UploadClient phone{restarted.port(), folders.token};
    EXPECT_EQ(phone.status(id, size).json(), nlohmann::json({{"have", 2097152}}));
    const Response done = phone.sendFile(id, "crash.bin", contents, 1048576);
    EXPECT_EQ(done.json(),
              nlohmann::json({{"have", size}, {"done", true}, {"saved", "crash.bin"}}));
    EXPECT_EQ(checksum(readFile(folders.inbox / "crash.bin")), checksum(contents));
}
