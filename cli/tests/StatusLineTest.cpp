// The status line for transfers in flight: drawn under the event lines on a terminal, absent
// when the output is a pipe. The terminal is a pseudo-terminal the test holds the other end of.
#include "StatusLine.hpp"
#include "Subprocess.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::TempDir;
using transfercore::ServerEvent;
using Progress = ServerEvent::Progress;

namespace {

const std::string token(64, '7');
const std::string wipe = "\r\033[K";

// A shared folder with one large file and a state directory with one paired phone.
struct SharedBigFile {
    SharedBigFile() {
        std::filesystem::create_directories(dir / "share");
        std::filesystem::create_directories(dir / "state");
        testsupport::writeFile(dir / "share" / "big.bin", std::string(32 << 20, 'x'));
        testsupport::writeFile(dir / "state" / "paired.txt", token + "\tQ10\t1700000000\n");
    }
    std::vector<std::string> arguments() const {
        return {(dir / "share").string(), "--state-dir", (dir / "state").string(), "--port",
                std::to_string(port)};
    }
    void download() const {
        const auto answer = testsupport::request(port, "GET", "/api/file?path=big.bin",
                                                 {{"x-transfer-token", token}});
        ASSERT_EQ(answer.status, 200);
    }
    TempDir dir;
    std::uint16_t port = clitest::freePort();
};

// pellorin with its standard output (and error) on a pseudo-terminal; killed by its pid.
class OnTerminal {
  public:
    explicit OnTerminal(const std::vector<std::string>& arguments) {
        std::vector<std::string> texts{PELLORIN_BINARY};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 30;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    }
    ~OnTerminal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    bool waitFor(std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{master_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return false;
            out_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    const std::string& out() const { return out_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string out_;
};

Progress report(std::string transfer, std::string name, std::int64_t bytes, Progress::Stage stage,
                Progress::Direction direction = Progress::Direction::download) {
    return {std::move(transfer), direction, std::move(name), "10.0.0.5", "Q10", bytes, 1000, stage};
}

}  // namespace

TEST(StatusLine, ATerminalShowsTheTransferInFlightUnderTheEventLines) {
    SharedBigFile setup;
    OnTerminal pellorin(setup.arguments());
    ASSERT_TRUE(pellorin.waitFor("Press Ctrl-C to stop.")) << pellorin.out();
    setup.download();
    ASSERT_TRUE(pellorin.waitFor("Sent big.bin to 127.0.0.1")) << pellorin.out();
    const std::string& out = pellorin.out();
    const auto status = out.find(wipe + "\u2191 big.bin 0%");
    ASSERT_NE(status, std::string::npos) << out;
    // Drawn after the line that announced the download, and wiped before the next line.
    EXPECT_LT(out.find("Sending big.bin ("), status);
    EXPECT_EQ(out.substr(out.find("Sent big.bin") - 10 - wipe.size(), wipe.size()), wipe);
}

TEST(StatusLine, APipeGetsOnlyTheEventLines) {
    SharedBigFile setup;
    clitest::Serving pellorin(setup.arguments());
    ASSERT_TRUE(pellorin.waitForOutput("Press Ctrl-C to stop.")) << pellorin.err();
    setup.download();
    ASSERT_TRUE(pellorin.waitForOutput("Sent big.bin to 127.0.0.1\n")) << pellorin.out();
    EXPECT_EQ(pellorin.out().find('\r'), std::string::npos);
    EXPECT_EQ(pellorin.out().find("\033"), std::string::npos);
    EXPECT_EQ(pellorin.out().find("%"), std::string::npos);
}

TEST(StatusLine, RedrawsAtMostFourTimesASecondButAtOnceWhenATransferComesOrGoes) {
    std::vector<std::string> written;
    auto ticks = std::make_shared<std::chrono::milliseconds>(0);
    pellorin::EventOutput output([&](const std::string& text) { written.push_back(text); },
                                 /*terminal=*/true, 60,
                                 [ticks] { return std::chrono::steady_clock::time_point(*ticks); });
    using Stage = Progress::Stage;
    output.show(report("download-1", "a.jpg", 0, Stage::started), "10:00:00");
    *ticks += std::chrono::milliseconds(100);
    output.show(report("download-1", "a.jpg", 100, Stage::moving), "10:00:00");  // too soon
    *ticks += std::chrono::milliseconds(100);
    output.show(report("upload-ab", "b.mov", 0, Stage::started, Progress::Direction::upload),
                "10:00:00");  // a new one: at once
    *ticks += std::chrono::milliseconds(300);
    output.show(report("download-1", "a.jpg", 600, Stage::moving), "10:00:00");
    output.show(ServerEvent::Sent{"a.jpg", 1000, "10.0.0.5"}, "10:00:01");
    output.show(report("download-1", "a.jpg", 1000, Stage::done), "10:00:01");
    output.show(report("upload-ab", "b.mov", 1000, Stage::interrupted), "10:00:01");

    const std::vector<std::string> expected = {
        wipe + "\u2191 a.jpg 0%",
        wipe + "\u2191 a.jpg 10% 1 KB/s  |  \u2193 b.mov 0%",
        wipe + "\u2191 a.jpg 60% 1 KB/s  |  \u2193 b.mov 0%",
        wipe + "10:00:01  Sent a.jpg to 10.0.0.5\n",
        wipe + "\u2191 a.jpg 60% 1 KB/s  |  \u2193 b.mov 0%",
        wipe + "\u2193 b.mov 0%",
        wipe,
    };
    EXPECT_EQ(written, expected);
}
