// The server when the process runs short of what it cannot do without: threads that cannot be
// started, memory that cannot be had in the middle of a request. Both are made to fail on
// purpose here, through this binary's own pthread_create and operator new, which stand in
// front of the system's. The sanitizers put their own in front of both, so there these tests
// are skipped.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <new>
#include <thread>

#include "TestSupport.hpp"
#include "net/WorkerPool.hpp"
#include "transfercore/TransferServer.hpp"
#include "transfercore/UniqueFd.hpp"

using testsupport::ServerFixture;
using transfercore::ServerError;
using transfercore::ServerEvent;
using transfercore::TransferServer;
using transfercore::UniqueFd;
using namespace std::chrono_literals;

namespace {
std::atomic<bool> threadsFail{false};
// Allocations of this many bytes or more fail while it is not 0, except on this test's thread.
std::atomic<std::size_t> failAllocationsFrom{0};
thread_local bool testThread = false;
}  // namespace

#if !defined(PELLORIN_UNDER_SANITIZER)

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*body)(void*), void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (threadsFail.load()) return EAGAIN;
    return real(thread, attributes, body, argument);
}

namespace {
void* allocate(std::size_t size) {
    const std::size_t from = failAllocationsFrom.load(std::memory_order_relaxed);
    if (from != 0 && size >= from && !testThread) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}

#define SKIP_UNDER_SANITIZERS() static_cast<void>(0)
#else
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers own pthread_create and new"
#endif

namespace {

// While alive, no thread can be started in this process.
struct NoThreads {
    NoThreads() { threadsFail = true; }
    ~NoThreads() { threadsFail = false; }
};

// Waits (at most `limit`) until `done` holds.
template <typename Condition>
bool waitFor(const Condition& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The shared pool's idle threads would serve requests without a thread being started.
bool poolEmpty() {
    return waitFor([] { return transfercore::WorkerPool::shared().threadCount() == 0; }, 60s);
}

void sendAll(int fd, std::string_view data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
}

}  // namespace

TEST(ThreadFailure, StartThrowsOnlyServerErrorAndLeavesTheServerUnstarted) {
    SKIP_UNDER_SANITIZERS();
    testsupport::TempDir share, state;
    auto store = std::make_shared<transfercore::TokenStore>(state.path());
    std::weak_ptr<TransferServer> weak;
    {
        auto server = TransferServer::create(share.path(), 0, store);
        weak = server;
        {
            NoThreads none;
            EXPECT_THROW(server->start(), ServerError);
        }
        EXPECT_FALSE(server->isRunning());
        server->stop();
    }
    EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
}

// Requests whose tasks found no thread are closed; the server must still end once stopped,
// and its accept thread with it.
TEST(ThreadFailure, AServerWhoseRequestsFoundNoThreadIsFreedOnceStopped) {
    SKIP_UNDER_SANITIZERS();
    ASSERT_TRUE(poolEmpty());
    testsupport::TempDir share, state;
    auto store = std::make_shared<transfercore::TokenStore>(state.path());
    auto server = TransferServer::create(share.path(), 0, store);
    server->start();
    const std::uint16_t port = server->boundPort();
    const int threadsBefore = testsupport::threadsOfThisProcess();
    {
        NoThreads none;
        std::vector<UniqueFd> requests;
        for (int i = 0; i < 20; ++i) {
            requests.emplace_back(testsupport::connectTo(port));
            ASSERT_TRUE(requests.back().valid());
            sendAll(requests.back().get(), "GET /api/info HTTP/1.1\r\n\r\n");
        }
        char byte;
        for (const UniqueFd& r : requests) EXPECT_LE(::recv(r.get(), &byte, 1, 0), 0);
    }
    // Once threads can be had again the server answers as before.
    EXPECT_EQ(testsupport::request(port, "GET", "/api/info").status, 200);

    std::weak_ptr<TransferServer> weak = server;
    server->stop();
    server.reset();
    EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
    // The accept thread has ended too (the pool's worker from the last request may remain).
    EXPECT_TRUE(waitFor([&] { return testsupport::threadsOfThisProcess() <= threadsBefore; }));
}

// An exception inside a request (here from the owner's event handler) ends that request and
// closes its connection; the process and every other request go on.
TEST(RequestFailure, AnExceptionInsideARequestEndsThatRequestOnly) {
    ServerFixture fixture;
    fixture.server->setOnEvent([](const ServerEvent&) { throw std::bad_alloc(); });
    testsupport::request(fixture.port(), "POST",
                         "/api/pair?code=" + fixture.server->pairingCode() + "&device=A");
    EXPECT_EQ(testsupport::request(fixture.port(), "GET", "/api/info").status, 200);
}

// A big listing runs short of memory on its own thread or on one of its helpers: only that
// listing fails, and the next one is whole.
TEST(RequestFailure, AListingThatRunsOutOfMemoryEndsThatRequestOnly) {
    SKIP_UNDER_SANITIZERS();
    testThread = true;
    ServerFixture fixture;
    const std::string token = fixture.pair();
    constexpr int files = 20000;
    for (int i = 0; i < files; ++i) std::ofstream(fixture.share / testsupport::numbered("f", i));
    for (const char* endpoint : {"/api/list?path=", "/api/tree?path="}) {
        // Big enough to spare the intake's and a worker's small buffers, small enough to hit
        // the listing's batches, its sorted runs and its answer.
        failAllocationsFrom = 64 << 10;
        const auto failed =
            testsupport::request(fixture.port(), "GET", endpoint, {{"X-Transfer-Token", token}});
        failAllocationsFrom = 0;
        EXPECT_NE(failed.status, 200) << endpoint;
        const auto whole =
            testsupport::request(fixture.port(), "GET", endpoint, {{"X-Transfer-Token", token}});
        ASSERT_EQ(whole.status, 200) << endpoint;
        EXPECT_FALSE(whole.json().is_discarded()) << endpoint;
    }
    EXPECT_EQ(testsupport::request(fixture.port(), "GET", "/api/info").status, 200);
}
