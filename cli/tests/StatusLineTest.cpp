// The status line for transfers in flight: drawn under the event lines on a terminal, absent
// when the output is a pipe. The terminal is a pseudo-terminal the test holds the other end of.
#include "StatusLine.hpp"
#include "Subprocess.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include "transfercore/UniqueFd.hpp"

#include <sys/socket.h>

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

Progress report(std::string transfer, std::string name, std::int64_t bytes, Progress::Stage stage,
                Progress::Direction direction = Progress::Direction::download) {
    return {std::move(transfer), direction, std::move(name), "10.0.0.5", "Q10", bytes, 1000, stage};
}

}  // namespace

TEST(StatusLine, ATerminalShowsTheTransferInFlightUnderTheEventLines) {
    SharedBigFile setup;
    clitest::OnTerminal pellorin(setup.arguments());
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

// A phone that asks for big.bin and then reads nothing: the download stops once the socket's
// buffers are full. Invalid when the request could not be sent.
static transfercore::UniqueFd askWithoutReading(std::uint16_t port) {
    transfercore::UniqueFd phone(testsupport::connectTo(port));
    const std::string ask =
        "GET /api/file?path=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "x-transfer-token: " +
        token + "\r\n\r\n";
    if (::send(phone.get(), ask.data(), ask.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(ask.size())) {
        return transfercore::UniqueFd();
    }
    return phone;
}

TEST(StatusLine, StandsOnTheScreenWhileADownloadIsStalledAndNamesThePhone) {
    SharedBigFile setup;
    clitest::OnTerminal pellorin(setup.arguments());
    ASSERT_TRUE(pellorin.waitFor("Press Ctrl-C to stop.")) << pellorin.out();
    // A phone that asks and then reads nothing: the download stops once the socket's buffers
    // are full, and no further event line would push a held-back status line out.
    const transfercore::UniqueFd phone = askWithoutReading(setup.port);
    ASSERT_TRUE(phone.valid());
    ASSERT_TRUE(pellorin.waitFor(" \u00b7 Q10")) << pellorin.out();
    const std::string& out = pellorin.out();
    EXPECT_NE(out.find(wipe + "\u2191 big.bin "), std::string::npos) << out;
    EXPECT_EQ(out.find("Sent big.bin"), std::string::npos) << out;
}

TEST(StatusLine, CtrlCWipesTheStatusLineAndSaysSharingStopped) {
    SharedBigFile setup;
    clitest::OnTerminal pellorin(setup.arguments());
    ASSERT_TRUE(pellorin.waitFor("Press Ctrl-C to stop.")) << pellorin.out();
    // A download that stalls keeps its status line on the screen until the end.
    const transfercore::UniqueFd phone = askWithoutReading(setup.port);
    ASSERT_TRUE(phone.valid());
    ASSERT_TRUE(pellorin.waitFor(" \u00b7 Q10")) << pellorin.out();
    pellorin.type("\x03");
    ASSERT_TRUE(pellorin.waitForExit().has_value()) << pellorin.out();
    const std::string& out = pellorin.out();
    const auto last = out.rfind(wipe);
    ASSERT_NE(last, std::string::npos) << out;
    // Nothing of the status line is drawn again after it was wiped, and the last line says so.
    EXPECT_GT(last, out.rfind("\u2191 big.bin")) << out;
    EXPECT_TRUE(out.ends_with("\nStopped sharing.\r\n") ||
                out.substr(last) == wipe + "Stopped sharing.\r\n")
        << out;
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
        wipe + "\u2191 a.jpg 0% \u00b7 Q10",
        wipe + "\u2191 a.jpg 10% 1 KB/s \u00b7 Q10  |  \u2193 b.mov 0% \u00b7 Q10",
        wipe + "\u2191 a.jpg 60% 1 KB/s \u00b7 Q10  |  \u2193 b.mov 0% \u00b7 Q10",
        wipe + "10:00:01  Sent a.jpg to 10.0.0.5\n",
        wipe + "\u2191 a.jpg 60% 1 KB/s \u00b7 Q10  |  \u2193 b.mov 0% \u00b7 Q10",
        wipe + "\u2193 b.mov 0% \u00b7 Q10",
        wipe,
    };
    EXPECT_EQ(written, expected);
}

TEST(StatusLine, SomeoneTryingCodesStandsOnTheStatusLineWhileEveryoneIsPaused) {
    const std::string notice = "Someone on the network is trying pairing codes (from 4 addresses)";
    auto ticks = std::make_shared<std::chrono::seconds>(0);
    const auto clock = [ticks] { return std::chrono::steady_clock::time_point(*ticks); };
    const ServerEvent guessing = ServerEvent::CodeGuessing{
        4, std::chrono::steady_clock::time_point(std::chrono::seconds(60))};
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        *ticks = std::chrono::seconds(0);
        std::vector<std::string> written;
        pellorin::EventOutput output([&](const std::string& text) { written.push_back(text); },
                                     terminal, 100, clock);
        output.show(guessing, "10:00:00");
        output.show(report("download-1", "a.jpg", 0, Progress::Stage::started), "10:00:00");
        *ticks = std::chrono::seconds(59);
        output.tick();  // still paused: nothing to redraw
        *ticks = std::chrono::seconds(60);
        output.tick();

        const std::vector<std::string> expected =
            terminal ? std::vector<std::string>{"10:00:00  " + notice + "\n", wipe + notice,
                                                wipe + notice + "  |  \u2191 a.jpg 0% \u00b7 Q10",
                                                wipe + "\u2191 a.jpg 0% \u00b7 Q10"}
                     : std::vector<std::string>{"10:00:00  " + notice + "\n"};
        EXPECT_EQ(written, expected);
    }
}

TEST(StatusLine, SaysSomeoneIsTryingCodesWhenFourAddressesGuess) {
    SharedBigFile setup;
    clitest::OnTerminal pellorin(setup.arguments());
    ASSERT_TRUE(pellorin.waitFor("Press Ctrl-C to stop.")) << pellorin.out();
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        testsupport::requestFrom(from, setup.port, "POST", "/api/pair?code=abc");
    }
    const std::string notice = "Someone on the network is trying pairing codes (from 4 addresses)";
    ASSERT_TRUE(pellorin.waitFor("New code: ")) << pellorin.out();
    const std::string& out = pellorin.out();
    // Its own time-stamped line, and on the status line under the lockout line that follows.
    EXPECT_NE(out.find("  " + notice + "\r\n"), std::string::npos) << out;
    ASSERT_TRUE(pellorin.waitFor(wipe + notice, out.find("New code: "))) << pellorin.out();
}
