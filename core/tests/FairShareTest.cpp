// The fair share of workers: how many requests of one phone and of one address are at workers
// at once, what waits and in which order, and that downloads to phones that read slowly hold
// no thread.
#include "TestSupport.hpp"
#include "UploadClient.hpp"
#include "net/WorkerShares.hpp"
#include "transfercore/TransferServer.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::Response;
using transfercore::ServerEvent;
using transfercore::UniqueFd;
using transfercore::WorkerShare;
using transfercore::WorkerShares;

// Shares driven by hand: what is admitted is recorded by its head, and holds its share until
// the test ends it.
struct HandShares {
    // What the callback touches is declared above shares, so it exists before shares is built. The
    // captured this stays valid because the atomic member makes the struct neither copyable nor
    // movable.
    explicit HandShares(WorkerShares::Options options)
        : shares(std::make_shared<WorkerShares>(
              options, held,
              [this](WorkerShare share, WorkerShares::Waiting waiting) {
                  // The share must be kept in running: letting it go here would give the place
                  // back at once and let the next waiting request through.
                  admitted.push_back(waiting.head);
                  running.push_back(std::move(share));
              },
              [] {})) {}

    bool park(const std::string& name, const std::string& phone, std::uint32_t address) {
        WorkerShares::Waiting waiting;
        waiting.head = name;
        return shares->park(waiting, phone, address);
    }
    // Ends the oldest admitted request.
    void endOldest() {
        // The share is moved out first and given back only at the closing brace, once pop_front
        // has finished. Giving it back can run the admission callback, which appends to running,
        // so the deque must not be in the middle of a change then. running must not be empty.
        const WorkerShare ending = std::move(running.front());
        running.pop_front();
    }

    std::atomic<std::size_t> held{0};
    std::vector<std::string> admitted;
    std::deque<WorkerShare> running;
    std::shared_ptr<WorkerShares> shares;
};

TEST(WorkerShares, EachPhoneAndAddressHasItsShareAndTheRestWaitInOrder) {
    // The options are, in order, the share per phone and per address, the longest wait, the most
    // requests waiting and the most bytes they may hold. Here 2 run at a time and the other limits
    // are too high to matter.
    HandShares hand({2, 1h, 100, 1 << 20});
    std::deque<WorkerShare> first;
    for (int i = 0; i < 2; ++i) first.push_back(*hand.shares->take("A", 1));
    EXPECT_FALSE(hand.shares->take("A", 1));
    EXPECT_FALSE(hand.shares->take("A", 7)) << "the phone's share holds at any address";
    EXPECT_FALSE(hand.shares->take("", 1)) << "and the address's for anyone at it";
    EXPECT_TRUE(hand.shares->take("B", 2)) << "another phone elsewhere is not held up";

    for (const char* name : {"w1", "w2", "w3"}) ASSERT_TRUE(hand.park(name, "A", 1));
    EXPECT_EQ(hand.shares->waiting(), 3u);
    EXPECT_GT(hand.held.load(), 0u) << "waiting requests count in the pending bytes";
    // Phone A and address 1 are both at 2, so dropping one share makes room for exactly one
    // request, the one that has waited longest.
    first.pop_front();
    EXPECT_EQ(hand.admitted, std::vector<std::string>({"w1"}));
    // This drop admits w2, so w1 and w2 fill the share again, and only ending w1 lets w3 in.
    first.pop_front();
    hand.endOldest();
    EXPECT_EQ(hand.admitted, std::vector<std::string>({"w1", "w2", "w3"}));
    EXPECT_EQ(hand.shares->waiting(), 0u);
    EXPECT_EQ(hand.held.load(), 0u);
    while (!hand.running.empty()) hand.endOldest();
    EXPECT_TRUE(hand.shares->take("A", 1)) << "every share came back";
}

TEST(WorkerShares, AWaitingRequestNeedsRoomOnBothItsPhoneAndItsAddress) {
    HandShares hand({1, 1h, 100, 1 << 20});
    auto phoneA = hand.shares->take("A", 1);
    auto other = hand.shares->take("B", 2);
    ASSERT_TRUE(hand.park("A at 2", "A", 2));
    // Phone A now has 0 of 1 at work, but address 2 still has B's request, 1 of 1, so the parked
    // request stays until other is reset too.
    phoneA.reset();
    EXPECT_TRUE(hand.admitted.empty()) << "address 2 is still at its share";
    other.reset();
    EXPECT_EQ(hand.admitted, std::vector<std::string>({"A at 2"}));
}

TEST(WorkerShares, WaitingIsBoundedAndEndsAtItsDeadline) {
    HandShares hand({1, 0ms, 2, 1 << 20});
    const auto busy = hand.shares->take("A", 1);
    ASSERT_TRUE(hand.park("w1", "A", 1));
    ASSERT_TRUE(hand.park("w2", "A", 1));
    EXPECT_FALSE(hand.park("w3", "A", 1)) << "past the bound on waiting connections";

    // A wait of 0ms puts each deadline at the moment of parking, so asking about 1ms ahead finds
    // both without sleeping. expired also takes them out of the queue, oldest first.
    const auto expired = hand.shares->expired(std::chrono::steady_clock::now() + 1ms);
    ASSERT_EQ(expired.size(), 2u);
    EXPECT_EQ(expired[0].head, "w1");
    EXPECT_EQ(expired[1].head, "w2");
    EXPECT_EQ(hand.shares->waiting(), 0u);

    // The head alone is 100 bytes against a budget of 64, so it is refused although nothing else
    // is waiting.
    HandShares small({1, 1h, 100, 64});
    const auto held = small.shares->take("A", 1);
    EXPECT_FALSE(small.park(std::string(100, 'h'), "A", 1)) << "past the byte budget";
}

// A phone that asks for a large file and reads nothing, with a small receive buffer.
UniqueFd stalledDownload(const char* from, std::uint16_t port, const std::string& token) {
    // The address is chosen because shares are counted by address as well as by phone. The caller
    // must keep the returned descriptor, as closing it would end the stalled download.
    UniqueFd fd(testsupport::connectFrom(from, port));
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string request =
        "GET /api/file?path=big HTTP/1.1\r\nX-Transfer-Token: " + token + "\r\n\r\n";
    EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return fd;
}

std::size_t downloadsBegun(const testsupport::EventLog& log) {
    const auto events = log.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
        return std::holds_alternative<ServerEvent::Sending>(e.value);
    }));
}

// The condition is tried before the clock is looked at, so it runs at least once even with a limit
// of zero. It runs again about every 5ms, so it can also take samples, as the thread count below
// does.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(FairShare, ManyStalledDownloadsOfOnePhoneHoldFewThreadsAndOthersAreAnswered) {
    testsupport::ServerFixture fixture;
    const std::string slow = fixture.pair("Slow");
    const std::string other = fixture.pair("Other");
    // The file has to be larger than what the socket buffers hold, or the server could send all of
    // it and nothing would stall.
    testsupport::writeFile(fixture.share / "big", std::string(8 << 20, 'b'));
    testsupport::writeFile(fixture.share / "small.txt", "s");

    // Opened a batch at a time, each once the ones before have begun: what is measured is what
    // stalled downloads hold, not how the pool grows under a burst of fresh requests.
    constexpr std::size_t downloads = 500;
    constexpr std::size_t batch = 20;
    std::vector<UniqueFd> stalled;
    int mostThreads = 0;
    while (stalled.size() < downloads) {
        for (std::size_t i = 0; i < batch; ++i) {
            stalled.push_back(stalledDownload("127.0.0.2", fixture.port(), slow));
        }
        // Every one of them is served in its turn, as the ones before it leave their workers.
        ASSERT_TRUE(waitFor(
            [&] {
                mostThreads = std::max(mostThreads, testsupport::threadsOfThisProcess());
                return downloadsBegun(*fixture.log) == stalled.size();
            },
            60s))
            << downloadsBegun(*fixture.log) << " of " << stalled.size() << " begun";
    }
    // A thread for each stalled download would put this above 500. The count covers the whole
    // process, the test's own threads included.
    EXPECT_LT(mostThreads, 128);

    UniqueFd fresh(testsupport::connectFrom("127.0.0.3", fixture.port()));
    const Response info = testsupport::request(fixture.port(), "GET", "/api/info");
    EXPECT_EQ(info.status, 200);
    UniqueFd elsewhere(testsupport::connectFrom("127.0.0.4", fixture.port()));
    const std::string list = "GET /api/list?path= HTTP/1.1\r\nX-Transfer-Token: " + other +
                             "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(elsewhere.get(), list.data(), list.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(list.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(elsewhere.get(), buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(testsupport::parseResponse(answer).status, 200);
    EXPECT_LT(testsupport::threadsOfThisProcess(), 128);
}

TEST(FairShare, ARequestThatWaitsTooLongForItsShareIsAnsweredBusy) {
    transfercore::TransferServer::IntakeOptions options;
    options.workersPerKey = 1;
    options.shareWait = 200ms;
    testsupport::ServerFixture fixture(std::nullopt, /*uploads=*/true, options);
    const testsupport::UploadClient phone{fixture.port(), fixture.pair()};
    // A piece whose body never comes holds the phone's one worker, from when it is told to go on.
    UniqueFd holder(testsupport::connectFrom("127.0.0.2", fixture.port()));
    const std::string head = phone.pieceHead("0123456789abcdef0123456789abcdef", 10, 0, "h.bin", 10,
                                             "Expect: 100-continue\r\n");
    ASSERT_EQ(::send(holder.get(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    char interim[64] = {};
    // The interim answer shows that the piece has reached a worker; without waiting for it, the
    // next request could get there first and be answered 200. One byte less than the buffer is
    // read, so the zeroed array stays terminated for the string_view.
    ASSERT_GT(::recv(holder.get(), interim, sizeof interim - 1, 0), 0);
    ASSERT_EQ(std::string_view(interim).substr(0, 12), "HTTP/1.1 100");

    // The token names the same phone, whose share of 1 is taken, so this request waits its 200ms
    // and is then refused. holder has to stay open until then.
    const Response waited = testsupport::request(fixture.port(), "GET", "/api/info",
                                                 {{"X-Transfer-Token", phone.token}});
    EXPECT_EQ(waited.status, 503);
    EXPECT_EQ(waited.headers.count("retry-after"), 1u);
    EXPECT_EQ(testsupport::request(fixture.port(), "GET", "/api/info").status, 200)
        << "a request naming no phone, from another address, is not held up";
}

}  // namespace
