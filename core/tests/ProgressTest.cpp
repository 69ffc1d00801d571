// Progress reports of downloads and uploads: when they come, what they carry, how they end.
#include "TestSupport.hpp"
#include "UploadClient.hpp"
#include "platform/Sockets.hpp"
#include "transfercore/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace sockets = transfercore::sockets;
using testsupport::ServerFixture;
using transfercore::ServerEvent;
using transfercore::TransferServer;
using transfercore::UniqueFd;
using Progress = ServerEvent::Progress;
using Stage = Progress::Stage;

namespace {

// A clock that moves `step` on every reading: a second per reading makes every report due,
// none leaves only the start and the end.
TransferServer::ProgressClock steppingClock(std::chrono::milliseconds step) {
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    return [ticks, step] {
        return std::chrono::steady_clock::time_point(
            std::chrono::milliseconds(ticks->fetch_add(step.count())));
    };
}

// The reports of one transfer in order: the same transfer throughout, bytes never going back
// and never past the total, one start and nothing after the end. The one exception is the end
// of an upload that broke off mid-piece: it gives what the Mac kept, which is less than what
// had arrived of the piece it cut away.
void expectOneOrderlyTransfer(const std::vector<Progress>& reports) {
    ASSERT_GE(reports.size(), 2u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].transfer, reports[0].transfer);
        EXPECT_LE(reports[i].bytes, reports[i].total);
        const bool keptOfAnUpload = reports[i].stage == Stage::interrupted &&
                                    reports[i].direction == Progress::Direction::upload;
        if (i > 0 && !keptOfAnUpload) {
            EXPECT_GE(reports[i].bytes, reports[i - 1].bytes);
        }
        EXPECT_EQ(reports[i].stage == Stage::started, i == 0);
        EXPECT_EQ(reports[i].ended(), i + 1 == reports.size());
    }
}

struct Clocked {
    const char* name;
    std::chrono::milliseconds step;
    bool throttled;  // only the start and the end are reported
};

const Clocked clocks[] = {
    {"every reading a second later", std::chrono::seconds(1), false},
    {"a clock that stands still", std::chrono::milliseconds(0), true},
};

}  // namespace

TEST(Progress, ADownloadReportsFromStartToTotalAtTheClocksPace) {
    for (const Clocked& clock : clocks) {
        SCOPED_TRACE(clock.name);
        ServerFixture fixture;
        fixture.server->setProgressClock(steppingClock(clock.step));
        const std::string token = fixture.pair("Q10");
        const std::string contents = testsupport::randomBytes(100 << 20);
        testsupport::writeFile(fixture.share / "big.bin", contents);

        const auto answer = testsupport::request(fixture.port(), "GET", "/api/file?path=big.bin",
                                                 {{"x-transfer-token", token}});
        ASSERT_EQ(answer.status, 200);
        ASSERT_TRUE(fixture.log->waitFor(3));  // paired, sending, sent

        const std::vector<Progress> reports = fixture.log->progress();
        expectOneOrderlyTransfer(reports);
        if (clock.throttled) {
            EXPECT_EQ(reports.size(), 2u);
        } else {
            EXPECT_GE(reports.size(), 3u);
        }
        const Progress& last = reports.back();
        EXPECT_EQ(last.stage, Stage::done);
        EXPECT_EQ(last.bytes, static_cast<std::int64_t>(contents.size()));
        EXPECT_EQ(last.total, static_cast<std::int64_t>(contents.size()));
        EXPECT_EQ(last.direction, Progress::Direction::download);
        EXPECT_EQ(last.name, "big.bin");
        EXPECT_EQ(last.peer, "127.0.0.1");
        EXPECT_EQ(last.device, "Q10");
        // The log's own lines are unchanged by the reports.
        EXPECT_EQ(fixture.log->texts().back(), "Sent big.bin to 127.0.0.1");
    }
}

TEST(Progress, AMultiPieceUploadIsOneTransferThatEndsAtTheSavedName) {
    for (const Clocked& clock : clocks) {
        SCOPED_TRACE(clock.name);
        ServerFixture fixture{std::nullopt, /*uploads=*/true};
        fixture.server->setProgressClock(steppingClock(clock.step));
        const testsupport::UploadClient client{fixture.port(), fixture.pair("Q10")};
        std::filesystem::create_directories(fixture.share / "From BlackBerry");
        testsupport::writeFile(fixture.share / "From BlackBerry" / "photo.jpg", "taken");
        const std::string contents = testsupport::randomBytes(9 << 20, 7);

        const auto done =
            client.sendFile("00112233445566778899aabb", "photo.jpg", contents, 3 << 20);
        ASSERT_EQ(done.status, 200) << done.body;

        const std::vector<Progress> reports = fixture.log->progress();
        expectOneOrderlyTransfer(reports);
        if (clock.throttled) {
            // Quick pieces do not each report: the pace holds across them.
            EXPECT_EQ(reports.size(), 2u);
        } else {
            // Reports during the pieces too, not only between them.
            EXPECT_GT(reports.size(), 6u);
        }
        const Progress& last = reports.back();
        EXPECT_EQ(last.transfer, "upload-00112233445566778899aabb");
        EXPECT_EQ(last.direction, Progress::Direction::upload);
        EXPECT_EQ(last.stage, Stage::done);
        EXPECT_EQ(last.bytes, static_cast<std::int64_t>(contents.size()));
        EXPECT_EQ(last.total, static_cast<std::int64_t>(contents.size()));
        EXPECT_EQ(last.name, "photo (1).jpg");  // the name it was saved under
        EXPECT_EQ(reports.front().name, "photo.jpg");
        EXPECT_EQ(last.device, "Q10");
    }
}

TEST(Progress, AnUploadWhoseConnectionBreaksMidPieceEndsInterrupted) {
    for (const Clocked& clock : clocks) {
        SCOPED_TRACE(clock.name);
        ServerFixture fixture{std::nullopt, /*uploads=*/true};
        fixture.server->setProgressClock(steppingClock(clock.step));
        const testsupport::UploadClient client{fixture.port(), fixture.pair("Q10")};
        const std::string id = "ffeeddccbbaa99887766";
        const std::int64_t size = 8 << 20;
        const std::string first = testsupport::randomBytes(2 << 20, 3);
        ASSERT_EQ(client.piece(id, size, 0, "clip.mov", first).status, 200);

        // The second piece: its head and a part of its body, then the phone is gone.
        const int fd = testsupport::connectTo(fixture.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testsupport::sendEverything(
            fd, client.pieceHead(id, size, 2 << 20, "clip.mov", 4 << 20) +
                    testsupport::randomBytes(3 << 19, 4)));
        ::close(fd);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline &&
               (fixture.log->progress().empty() || !fixture.log->progress().back().ended())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::vector<Progress> reports = fixture.log->progress();
        expectOneOrderlyTransfer(reports);
        const Progress& last = reports.back();
        EXPECT_EQ(last.stage, Stage::interrupted);
        EXPECT_EQ(last.transfer, "upload-" + id);
        EXPECT_EQ(last.bytes, 2 << 20);  // what the Mac holds: the first piece
        EXPECT_NE(ServerEvent(last).text().find("(interrupted)"), std::string::npos);
        if (!clock.throttled) {
            // A report came while the broken piece was arriving, past what was kept in the end.
            EXPECT_GT(reports[reports.size() - 2].bytes, 2 << 20);
        }
    }
}

TEST(Progress, ADownloadToAPhoneThatGoesAwayEndsInterrupted) {
    ServerFixture fixture;
    const std::string token = fixture.pair();
    testsupport::writeFile(fixture.share / "big.bin", testsupport::randomBytes(64 << 20));
    const int fd = testsupport::connectTo(fixture.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::sendEverything(
        fd, "GET /api/file?path=big.bin HTTP/1.1\r\nHost: x\r\nx-transfer-token: " + token +
                "\r\n\r\n"));
    testsupport::receiveUpTo(fd, 1 << 20);
    ::close(fd);
    ASSERT_TRUE(fixture.log->waitFor(3));  // paired, sending, failed
    const std::vector<Progress> reports = fixture.log->progress();
    expectOneOrderlyTransfer(reports);
    EXPECT_EQ(reports.back().stage, Stage::interrupted);
    EXPECT_LT(reports.back().bytes, 64 << 20);
}

// A phone that takes a part of a download and then stops reading: progress counts what it has,
// give or take what the server's socket may hold unsent and what the phone's own receive buffer
// takes in; never the megabytes an autotuned send buffer swallows. The stall ends at the transfer
// time-out, whose report is checked too.
TEST(Progress, ADownloadsProgressTrailsWhatAReaderThatStopsHasReceived) {
    TransferServer::IntakeOptions intake;
    intake.transferTimeout = std::chrono::seconds(1);
    ServerFixture fixture(std::nullopt, false, intake);
    fixture.server->setProgressClock(steppingClock(std::chrono::seconds(1)));  // every one due
    const std::string token = fixture.pair();
    testsupport::writeFile(fixture.share / "big.bin", "");
    std::filesystem::resize_file(fixture.share / "big.bin", std::uintmax_t{64} << 20);

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int asked = 128 << 10;  // before connecting, so that the window stays this small
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(fixture.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(testsupport::sendEverything(
        fd.get(),
        "GET /api/file?path=big.bin HTTP/1.1\r\nx-transfer-token: " + token + "\r\n\r\n"));
    const std::string got = testsupport::receiveUpTo(fd.get(), std::size_t{8} << 20);
    const std::size_t headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const auto taken = static_cast<std::int64_t>(got.size() - headEnd - 4);

    ASSERT_TRUE(fixture.log->waitFor(3, std::chrono::seconds(60)));  // paired, sending, failed
    int buffer = 0;  // as the kernel counts it, overhead included
    socklen_t size = sizeof buffer;
    ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, &size), 0);
    // The kernel weighs the low-water mark before each packet it fills: one more may pass it.
    const std::int64_t packet = 64 << 10;
    const std::vector<Progress> reports = fixture.log->progress();
    expectOneOrderlyTransfer(reports);
    EXPECT_GT(reports.size(), 2u);
    for (const Progress& report : reports) {
        EXPECT_LE(report.bytes, taken + sockets::unsentLimit + buffer + packet)
            << "taken " << taken << ", stage " << static_cast<int>(report.stage);
    }
    EXPECT_EQ(reports.back().stage, Stage::interrupted);
    EXPECT_GE(reports.back().bytes, taken);
}
