// The memory that listings and trees hold while they are made and sent: a budget for the
// process and a share of it per phone and per address, and a server that runs out of memory
// all the same ending requests, never itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "platform/Sys.hpp"
#include "share/AnswerBudget.hpp"
#include "share/Scan.hpp"
#include "transfercore/UniqueFd.hpp"

using transfercore::UniqueFd;
using transfercore::share::AnswerBudget;
using transfercore::share::BigAnswerTurn;
using namespace std::chrono_literals;

namespace {

void touchAll(const std::filesystem::path& folder, int count, std::size_t nameLength) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        std::string name = testsupport::numbered("f", i);
        name.resize(nameLength, 'n');
        ::close(::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
}

// A request sent by a phone that never reads the answer, through a small receive buffer so
// that most of the answer stays with the server.
UniqueFd askWithoutReading(std::uint16_t port, const std::string& request) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        return UniqueFd();
    }
    return fd;
}

// Whether the server has answered on `fd`, or closed it: it is done making that answer.
bool answeredOrClosed(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

}  // namespace

TEST(AnswerBudget, AChargeStaysWithinTheProcessAndItsPhonesAndItsAddresssShare) {
    AnswerBudget budget({100, 40, 60});
    auto phoneA = std::make_unique<AnswerBudget::Charge>(budget, "A", "10.0.0.1");
    EXPECT_TRUE(phoneA->grow(30));
    EXPECT_TRUE(phoneA->grow(10));
    EXPECT_FALSE(phoneA->grow(1)) << "past the phone's share";
    EXPECT_FALSE(phoneA->grow(0)) << "a refused answer stays refused";
    EXPECT_EQ(phoneA->held(), 40u);

    AnswerBudget::Charge sameAddress(budget, "B", "10.0.0.1");
    EXPECT_FALSE(sameAddress.grow(21)) << "past the address's share";
    AnswerBudget::Charge sameAddressSmall(budget, "B", "10.0.0.1");
    EXPECT_TRUE(sameAddressSmall.grow(20));

    AnswerBudget::Charge elsewhere(budget, "C", "10.0.0.2");
    EXPECT_TRUE(elsewhere.grow(40));
    AnswerBudget::Charge fourth(budget, "D", "10.0.0.3");
    EXPECT_FALSE(fourth.grow(1)) << "past the process's budget";
    EXPECT_EQ(budget.held(), 100u);

    // Given back as it is sent, and all of it when the answer ends.
    phoneA->shrink(25);
    EXPECT_EQ(budget.held(), 75u);
    phoneA.reset();
    EXPECT_EQ(budget.held(), 60u);
    AnswerBudget::Charge again(budget, "A", "10.0.0.1");
    EXPECT_TRUE(again.grow(40));
}

// Phones whose big answers fill the budget leave room for other phones' small ones.
TEST(AnswerBudget, BigAnswersLeaveRoomForSmallOnes) {
    constexpr std::size_t mib = std::size_t(1) << 20;
    AnswerBudget budget({64 * mib, 64 * mib, 64 * mib});
    AnswerBudget::Charge big(budget, "A", "10.0.0.1");
    EXPECT_TRUE(big.grow(56 * mib));
    AnswerBudget::Charge otherBig(budget, "B", "10.0.0.2");
    EXPECT_FALSE(otherBig.grow(2 * mib)) << "the rest is kept for small answers";
    for (int phone = 0; phone < 6; ++phone) {
        std::string name = "C";  // appended: gcc 12 at -O3 warns falsely of "C" + a string
        name += std::to_string(phone);
        AnswerBudget::Charge small(budget, name, "10.0.0.3");
        EXPECT_TRUE(small.grow(AnswerBudget::smallAnswer / 2));
        EXPECT_TRUE(small.grow(AnswerBudget::smallAnswer / 2)) << "still small";
        EXPECT_FALSE(small.grow(1)) << "grown past small, it is a big one";
    }
}

// Phones that ask for big answers and never read hold their share and no more: past it they
// are answered 503 with when to come again, others are answered as ever, and once those
// phones have gone the first is answered again.
TEST(AnswerBudget, AnswersPastAShareAreRefusedUntilTheHeldOnesHaveGone) {
    struct Case {
        const char* target;
        bool perPhone;  // the phone's share is the small one (else the address's)
    };
    // Each endpoint against one of the shares: what they hold is counted the same way.
    const Case cases[] = {{"/api/list?path=wide", true}, {"/api/tree?path=wide", false}};
    testsupport::ServerFixture fixture;
    touchAll(fixture.share / "wide", 20000, 240);  // an answer of about 6 MB
    const std::string tokenA = fixture.pair("A");
    const std::string tokenB = fixture.pair("B");
    const std::string tokenC = fixture.pair("C");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.perPhone ? " per phone" : " per address"));
        constexpr std::size_t small = 40 << 20, large = 512 << 20;
        fixture.server->setAnswerBudget(
            {large, c.perPhone ? small : large, c.perPhone ? large : small});
        const auto ask = [&](const std::string& token) {
            return "GET " + std::string(c.target) + " HTTP/1.1\r\nX-Transfer-Token: " + token +
                   "\r\n\r\n";
        };
        std::vector<UniqueFd> held;
        testsupport::Response refused;
        while (refused.status == 0 && held.size() < 64) {
            held.push_back(askWithoutReading(fixture.port(), ask(tokenA)));
            const int fd = held.back().get();
            pollfd ready{fd, POLLIN, -1};
            ASSERT_EQ(::poll(&ready, 1, 60000), 1);
            char head[16] = {};
            ASSERT_GT(::recv(fd, head, sizeof head - 1, MSG_PEEK), 0);
            if (std::string_view(head).starts_with("HTTP/1.1 503")) {
                refused =
                    testsupport::parseResponse(testsupport::exchange(fixture.port(), ask(tokenA)));
            }
        }
        ASSERT_GT(held.size(), 1u) << "one answer fits in the share";
        ASSERT_EQ(refused.status, 503) << "the phone was never refused";
        EXPECT_EQ(refused.headers["retry-after"], "1");
        EXPECT_TRUE(refused.json()["error"].is_string()) << refused.body;

        // The same phone's other share: another token from its address, or its own token is
        // not what counts there.
        const auto other = testsupport::parseResponse(
            testsupport::exchange(fixture.port(), ask(c.perPhone ? tokenB : tokenA)));
        if (c.perPhone) {
            EXPECT_EQ(other.status, 200) << "another phone at the same address";
        } else {
            EXPECT_EQ(other.status, 503) << "the same address with another token";
        }
        const UniqueFd fromElsewhere(testsupport::connectFrom("127.0.0.2", fixture.port()));
        const std::string elsewhereAsk = ask(tokenC);
        ASSERT_EQ(
            ::send(fromElsewhere.get(), elsewhereAsk.data(), elsewhereAsk.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(elsewhereAsk.size()));
        std::string received;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fromElsewhere.get(), buffer, sizeof buffer, 0)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        const auto elsewhere = testsupport::parseResponse(received);
        EXPECT_EQ(elsewhere.status, 200) << "another phone at another address";
        EXPECT_FALSE(elsewhere.json().is_discarded());

        held.clear();  // the phones that held answers go
        const auto until = std::chrono::steady_clock::now() + 60s;
        int status = 0;
        while (status != 200 && std::chrono::steady_clock::now() < until) {
            status = testsupport::request(fixture.port(), "GET", c.target,
                                          {{"X-Transfer-Token", tokenA}})
                         .status;
            if (status != 200) std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(status, 200);
    }
}

// Big answers build a few at a time for each phone: one phone with all its turns taken does
// not hold up another's, its own wait in the order they came, and one whose asker has left
// gives up its place.
TEST(BigAnswerTurn, EachPhoneHasItsOwnTurnsGivenInOrder) {
    const std::size_t turns = std::max<std::size_t>(1, transfercore::sys::usableCores());
    const auto stays = [] { return false; };
    std::vector<std::unique_ptr<BigAnswerTurn>> held;
    for (std::size_t i = 0; i < turns; ++i) {
        held.push_back(std::make_unique<BigAnswerTurn>("phone A", stays));
        ASSERT_TRUE(held.back()->held());
    }
    // Askers that would give up at their first look, were they kept waiting.
    const auto leaves = [] { return true; };
    EXPECT_TRUE(BigAnswerTurn("phone B", leaves).held()) << "another phone waits for nobody";
    EXPECT_FALSE(BigAnswerTurn("phone A", leaves).held()) << "one that left gives up its place";

    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread> waiting;
    std::atomic<int> queued = 0;
    for (int i = 0; i < 3; ++i) {
        waiting.emplace_back([&, i] {
            const BigAnswerTurn turn("phone A", [&] {
                ++queued;  // looked at only while it waits
                return false;
            });
            const std::lock_guard<std::mutex> hold(lock);
            order.push_back(turn.held() ? i : -1);
        });
        // The next one comes only once this one is in line.
        while (queued.load() <= 0) std::this_thread::sleep_for(1ms);
        queued = 0;
    }
    EXPECT_TRUE(order.empty());
    // One turn given back goes down the line, each handing it to the next.
    held.pop_back();
    for (std::thread& thread : waiting) thread.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Listings of a big folder to phones that do not read, in a process whose address space is
// limited (as a service manager's MemoryMax= or ulimit -v does): each listing either comes or
// fails, the process stays up and answers others. The sanitizers reserve terabytes of address
// space, so no such limit can be set under them.
TEST(MemoryLimit, ListingsToPhonesThatDoNotReadEndRequestsNotTheProcess) {
    SKIP_MEMORY_CHECK_UNDER_SANITIZERS();
#if defined(_LIBCPP_VERSION)
    // With libc++ the exception is raised by LLVM's libunwind, which faulted here (SIGSEGV in
    // _Unwind_RaiseException) once the address space was used up: the runtime's limit, not the
    // server's. The GNU runtime, which builds of the program use, is tested.
    GTEST_SKIP() << "LLVM's unwinder cannot raise an exception in an exhausted address space";
#endif
    testsupport::TempDir share, state;
    touchAll(share / "wide", 20000, 240);

    int out[2], in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execl(MEMORY_LIMIT_HELPER, MEMORY_LIMIT_HELPER, share.path().c_str(),
                state.path().c_str(), "1024", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    UniqueFd input(in[1]);
    FILE* lines = ::fdopen(out[0], "r");
    unsigned port = 0;
    char token[80] = {};
    ASSERT_EQ(std::fscanf(lines, "port %u token %79s", &port, token), 2);
    std::fclose(lines);

    const std::string ask =
        "GET /api/list?path=wide HTTP/1.1\r\nX-Transfer-Token: " + std::string(token) + "\r\n\r\n";
    int ended = 0;
    const auto alive = [&] { return ::waitpid(pid, &ended, WNOHANG) == 0; };
    // Rounds of phones, each gone before the next come, so that memory runs out at other points.
    for (int round = 0; round < 3 && alive(); ++round) {
        std::vector<UniqueFd> phones;
        for (int i = 0; i < 60; ++i) {
            phones.push_back(askWithoutReading(static_cast<std::uint16_t>(port), ask));
            ASSERT_TRUE(phones.back().valid());
        }
        const auto until = std::chrono::steady_clock::now() + 300s;
        for (const UniqueFd& phone : phones) {
            while (alive() && !answeredOrClosed(phone.get()) &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    ASSERT_TRUE(alive()) << "the server's process ended: "
                         << (WIFSIGNALED(ended) ? "signal " + std::to_string(WTERMSIG(ended))
                                                : "status " + std::to_string(WEXITSTATUS(ended)));
    EXPECT_EQ(testsupport::request(static_cast<std::uint16_t>(port), "GET", "/api/info").status,
              200);

    input.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
