// Connections before their request is complete: what they may cost and how long they may take,
// and connections whose answer is written while input is left unread.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "TestSupport.hpp"
#include "transfercore/UniqueFd.hpp"

using testsupport::ServerFixture;
using transfercore::ServerEvent;
using transfercore::TransferServer;
using transfercore::UniqueFd;
using namespace std::chrono_literals;

namespace {

using testsupport::threadsOfThisProcess;

void sendRaw(int fd, std::string_view data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
}

// "closed" when the server closed the connection without sending anything within `limit`,
// "open" when nothing happened, else what arrived.
std::string stateWithin(int fd, std::chrono::milliseconds limit) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) == 0) return "open";
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return "closed";
    return std::string(buffer, static_cast<std::size_t>(n));
}

const std::string partialHead = "GET /api/info HTTP/1.1\r\nHost: x\r\n";

class Intake : public ::testing::TestWithParam<bool> {
  protected:
    TransferServer::IntakeOptions options() const {
        TransferServer::IntakeOptions options;
        options.usePoll = GetParam();
        return options;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, Intake, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "poll" : "native"; });

}  // namespace

TEST_P(Intake, HalfSentHeadsCostNoThreadAndDelayNobody) {
    ServerFixture fixture(std::nullopt, false, options());
    std::vector<UniqueFd> waiting;
    char from[16];
    for (int i = 0; i < 2100; ++i) {
        std::snprintf(from, sizeof from, "127.0.0.%d", 2 + i % 8);
        waiting.emplace_back(testsupport::connectFrom(from, fixture.port()));
        ASSERT_TRUE(waiting.back().valid()) << i;
        sendRaw(waiting.back().get(), partialHead);
    }
    EXPECT_EQ(testsupport::request(fixture.port(), "GET", "/api/info").status, 200);
    EXPECT_LT(threadsOfThisProcess(), 64);
}

// Silent connections are the costly kind: each first look at one waits a moment for its head.
TEST_P(Intake, AFloodOfSilentConnectionsGrowsThePoolLittle) {
    ServerFixture fixture(std::nullopt, false, options());
    std::vector<UniqueFd> silent;
    char from[16];
    int most = 0;
    for (int i = 0; i < 3000; ++i) {
        std::snprintf(from, sizeof from, "127.0.0.%d", 2 + i % 10);
        silent.emplace_back(testsupport::connectFrom(from, fixture.port()));
        ASSERT_TRUE(silent.back().valid()) << i;
        if (i % 50 == 0) most = std::max(most, threadsOfThisProcess());
    }
    EXPECT_EQ(testsupport::request(fixture.port(), "GET", "/api/info").status, 200);
    most = std::max(most, threadsOfThisProcess());
    // A thread per connection would be 3,000. At most 16 first reads run at once, but a worker
    // that just finished one may not be waiting again when the next is handed out, and on a
    // slow, busy machine that race starts a few more threads: the bound leaves room for it.
    EXPECT_LT(most, 128);
}

TEST_P(Intake, AHeadMustBeCompleteWithinOneDeadlineFromAccept) {
    auto intake = options();
    intake.headDeadline = 1s;
    ServerFixture fixture(std::nullopt, false, intake);

    // Silent, and trickling a byte every 100 ms (each byte would reset a per-receive time-out):
    // both are closed without an answer.
    UniqueFd silent(testsupport::connectTo(fixture.port()));
    UniqueFd trickle(testsupport::connectTo(fixture.port()));
    sendRaw(trickle.get(), "GET /api/info HTTP/1.1\r\nX-Slow: ");
    std::string state = "open";
    for (int i = 0; i < 100 && state == "open"; ++i) {
        ::send(trickle.get(), "a", 1, MSG_NOSIGNAL);
        state = stateWithin(trickle.get(), 100ms);
    }
    EXPECT_EQ(state, "closed");
    EXPECT_EQ(stateWithin(silent.get(), 5s), "closed");

    // A head completed well within the deadline is answered.
    UniqueFd prompt(testsupport::connectTo(fixture.port()));
    sendRaw(prompt.get(), partialHead);
    std::this_thread::sleep_for(300ms);
    sendRaw(prompt.get(), "\r\n");
    EXPECT_EQ(stateWithin(prompt.get(), 5s).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_P(Intake, OnePeersOldestHeadsGiveWayToItsNewOnes) {
    auto intake = options();
    intake.pendingGrace = 0ms;
    ServerFixture fixture(std::nullopt, false, intake);
    std::vector<UniqueFd> heads;
    for (int i = 0; i < 266; ++i) {
        heads.emplace_back(testsupport::connectFrom("127.0.0.2", fixture.port()));
        sendRaw(heads.back().get(), partialHead);
    }
    // That peer's own complete requests are still answered, and so are everybody else's.
    UniqueFd fresh(testsupport::connectFrom("127.0.0.2", fixture.port()));
    sendRaw(fresh.get(), partialHead + "\r\n");
    EXPECT_EQ(stateWithin(fresh.get(), 5s).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(testsupport::request(fixture.port(), "GET", "/api/info").status, 200);

    for (int i = 0; i < 10; ++i) EXPECT_EQ(stateWithin(heads[i].get(), 5s), "closed") << i;
    // The fresh request's head may have been pending for a moment too, and taken one more.
    for (int i = 11; i < 266; ++i) EXPECT_EQ(stateWithin(heads[i].get(), 0ms), "open") << i;
}

// A browser or a busy client opening more connections at once than the bound is not an idle
// crowd: heads that come a moment after their connections are all answered.
TEST_P(Intake, ABurstBeyondAPeersBoundIsAnswered) {
    auto intake = options();
    intake.pendingGrace = 20s;  // a loaded machine may take a while over the burst
    ServerFixture fixture(std::nullopt, false, intake);
    std::vector<UniqueFd> burst;
    for (int i = 0; i < 300; ++i) {
        burst.emplace_back(testsupport::connectFrom("127.0.0.2", fixture.port()));
    }
    std::this_thread::sleep_for(50ms);  // accepted, and pending
    for (const UniqueFd& connection : burst) sendRaw(connection.get(), partialHead + "\r\n");
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(stateWithin(burst[i].get(), 5s).substr(0, 15), "HTTP/1.1 200 OK") << i;
    }
}

// Under a burst the intake may accept a peer's new connections before it has read heads that
// have meanwhile arrived on its older ones; those must be answered, not taken for idle ones.
TEST_P(Intake, HeadsThatArriveAsTheirPeerMeetsItsBoundAreAnswered) {
    auto intake = options();
    intake.pendingPerPeer = 64;
    intake.pendingGrace = 0ms;
    ServerFixture fixture(std::nullopt, false, intake);
    for (int round = 0; round < 5; ++round) {
        std::vector<UniqueFd> old;
        for (int i = 0; i < 64; ++i) {
            old.emplace_back(testsupport::connectFrom("127.0.0.2", fixture.port()));
            sendRaw(old.back().get(), partialHead);
        }
        std::this_thread::sleep_for(100ms);  // all of them pending now
        for (const UniqueFd& connection : old) sendRaw(connection.get(), "\r\n");
        std::vector<UniqueFd> fresh;
        for (int i = 0; i < 64; ++i) {
            fresh.emplace_back(testsupport::connectFrom("127.0.0.2", fixture.port()));
        }
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(stateWithin(old[i].get(), 5s).substr(0, 15), "HTTP/1.1 200 OK")
                << "round " << round << ", connection " << i;
        }
    }
}

TEST_P(Intake, AtThePendingLimitTheOldestHeadIsReclaimed) {
    auto intake = options();
    intake.pendingLimit = 50;
    ServerFixture fixture(std::nullopt, false, intake);
    std::vector<UniqueFd> heads;
    char from[16];
    for (int i = 0; i < 60; ++i) {
        std::snprintf(from, sizeof from, "127.0.0.%d", 2 + i % 3);
        heads.emplace_back(testsupport::connectFrom(from, fixture.port()));
        sendRaw(heads.back().get(), partialHead);
    }
    EXPECT_EQ(testsupport::request(fixture.port(), "GET", "/api/info").status, 200);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(stateWithin(heads[i].get(), 5s), "closed") << i;
    // As above, the fresh request may have taken one more.
    for (int i = 11; i < 60; ++i) EXPECT_EQ(stateWithin(heads[i].get(), 0ms), "open") << i;
}

// Heads are bounded by the memory they hold as well as by their number: many long ones within
// the count's bound still give way, oldest first.
TEST_P(Intake, AtTheByteBudgetTheOldestHeadIsReclaimed) {
    auto intake = options();
    intake.pendingBytes = 64 << 10;
    ServerFixture fixture(std::nullopt, false, intake);
    const std::string longHead = partialHead + "X-Pad: " + std::string(2000, 'a');
    std::vector<UniqueFd> heads;
    char from[16];
    for (int i = 0; i < 60; ++i) {
        std::snprintf(from, sizeof from, "127.0.0.%d", 2 + i % 3);
        heads.emplace_back(testsupport::connectFrom(from, fixture.port()));
        sendRaw(heads.back().get(), longHead);
    }
    EXPECT_EQ(testsupport::request(fixture.port(), "GET", "/api/info").status, 200);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(stateWithin(heads[i].get(), 5s), "closed") << i;
    for (int i = 50; i < 60; ++i) EXPECT_EQ(stateWithin(heads[i].get(), 0ms), "open") << i;
}

TEST_P(Intake, AnAnswerWithInputLeftUnreadArrivesWhole) {
    ServerFixture fixture(std::nullopt, false, options());
    const std::string token = fixture.pair();
    constexpr std::size_t size = 5 << 20;
    testsupport::writeFile(fixture.share / "big", std::string(size, 'b'));
    const std::string get =
        "GET /api/file?path=big HTTP/1.1\r\nX-Transfer-Token: " + token + "\r\n";
    const struct {
        const char* name;
        std::string wire;
    } cases[] = {
        {"a declared body", get + "Content-Length: 500000\r\n\r\n" + std::string(500000, 'q')},
        {"bytes after the head", get + "\r\n" + std::string(8192, 'q')},
    };
    for (const auto& c : cases) {
        UniqueFd connection(testsupport::connectTo(fixture.port()));
        std::thread sender([&] {
            std::string_view rest = c.wire;
            while (!rest.empty()) {
                const ssize_t n = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(std::size_t(n));
            }
        });
        std::string received;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0;) {
            received.append(buffer, std::size_t(n));
        }
        sender.join();
        const auto answer = testsupport::parseResponse(received);
        EXPECT_EQ(answer.status, 200) << c.name;
        EXPECT_EQ(answer.body.size(), size) << c.name;
    }
    ASSERT_TRUE(fixture.log->waitFor(5));  // paired, then sending and sent twice
    const auto events = fixture.log->events();
    EXPECT_TRUE(std::holds_alternative<ServerEvent::Sent>(events[2].value)) << events[2].text();
    EXPECT_TRUE(std::holds_alternative<ServerEvent::Sent>(events[4].value)) << events[4].text();
}

TEST_P(Intake, ASenderThatNeverStopsIsCutOffRatherThanDrainedForEver) {
    ServerFixture fixture(std::nullopt, false, options());
    UniqueFd connection(testsupport::connectTo(fixture.port()));
    sendRaw(connection.get(), "GET /api/info HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n");
    // The answer is out and the rest is drained: far more than any phone sends after a head
    // ends the connection, instead of the loop reading it for half a minute.
    const std::string block(1 << 20, 'z');
    std::size_t sent = 0;
    while (sent < (std::size_t{256} << 20)) {
        const ssize_t n = ::send(connection.get(), block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    EXPECT_LT(sent, std::size_t{256} << 20);
}

TEST(Lifecycle, WaitUntilIdleWaitsForRequestsInFlightButStopDoesNot) {
    ServerFixture fixture;
    const std::string token = fixture.pair();
    constexpr std::size_t size = 32 << 20;
    testsupport::writeFile(fixture.share / "big", std::string(size, 'b'));
    UniqueFd connection(testsupport::connectTo(fixture.port()));
    int small = 64 << 10;
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendRaw(connection.get(),
            "GET /api/file?path=big HTTP/1.1\r\nX-Transfer-Token: " + token + "\r\n\r\n");
    char buffer[65536];
    ASSERT_GT(::recv(connection.get(), buffer, sizeof buffer, 0), 0);

    fixture.server->stop();  // returns while the download goes on
    EXPECT_FALSE(fixture.server->waitUntilIdle(100ms));
    std::size_t received = 0;
    for (ssize_t n; (n = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0;) {
        received += std::size_t(n);
    }
    EXPECT_GT(received, size - (1 << 20));
    EXPECT_TRUE(fixture.server->waitUntilIdle(10s));
}

TEST(Lifecycle, TheProcessExitsCleanlyWhileAListingIsInFlight) {
    testsupport::TempDir share;
    for (int i = 0; i < 20000; ++i) {
        std::ofstream(share / ("Name " + std::to_string(i * 7919 % 20000) + ".txt"));
    }
    // Exit stops a worker in the middle of its listing, before it joins the helper threads
    // that already finished: ThreadSanitizer calls that a "thread leak" in the helper (read
    // only when it starts), and it is just what these runs make happen.
    const char* options = std::getenv("TSAN_OPTIONS");
    const std::string withoutLeaks =
        std::string(options != nullptr ? options : "") + ":report_thread_leaks=0";
    ::setenv("TSAN_OPTIONS", withoutLeaks.c_str(), 1);
    // The listing takes some tens of milliseconds; the runs exit at points spread across it.
    for (int run = 0; run < 15; ++run) {
        testsupport::TempDir state;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl(EXIT_HELPER, EXIT_HELPER, share.path().c_str(), state.path().c_str(),
                    std::to_string(run * 3).c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << " in run " << run;
        ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run;
    }
}
