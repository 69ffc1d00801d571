#include "net/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transfercore/UniqueFd.hpp"

using transfercore::UniqueFd;
using transfercore::WorkerPool;

TEST(WorkerPool, BlockedTasksNeverStarveANewOne) {
    WorkerPool& pool = WorkerPool::shared();
    constexpr int blockers = 40;
    std::latch started(blockers);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < blockers; ++i) {
        pool.submit([&started, released] {
            started.count_down();
            released.wait();
        });
    }
    started.wait();  // every blocker holds a thread of its own

    std::promise<void> quick;
    pool.submit([&quick] { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    EXPECT_GE(pool.peakThreadCount(), std::size_t(blockers + 1));

    // Idle threads are reused rather than multiplied. The released blockers first have to get
    // back to waiting: on a busy machine they may not have run yet, and a task submitted then
    // rightly gets a new thread.
    const auto settled = [&pool] { return pool.idleThreadCount() == pool.threadCount(); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(settled());
    const std::size_t threads = pool.threadCount();
    for (int i = 0; i < 200; ++i) {
        std::promise<void> done;
        pool.submit([&done] { done.set_value(); });
        done.get_future().wait();
    }
    EXPECT_LE(pool.threadCount(), threads + 1);
}

namespace {

// What the test's end of a socket pair saw of the task that owned the other end: "x" when the
// task ran, "" when its end was closed without it, "hung" when neither happened.
std::string outcome(int fd) {
    std::string seen;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) return "hung";
        char c;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) return seen;
        seen += c;
    }
}

struct Pair {
    std::shared_ptr<UniqueFd> task;
    UniqueFd test;
};

Pair socketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    return {std::make_shared<UniqueFd>(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

TEST(WorkerPool, FailedThreadCreationLosesNoTaskAndKeepsTheCountExact) {
    // Threads may be made only every other time; tasks whose thread could not be made run on
    // the threads that exist.
    static std::atomic<int> attempts = 0, made = 0;
    static WorkerPool* const halfTheTime = new WorkerPool([](std::function<void()> body) {
        if (attempts++ % 2 == 1) return false;
        std::thread(std::move(body)).detach();
        ++made;
        return true;
    });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<UniqueFd> ends;
    for (int i = 0; i < 40; ++i) {
        Pair pair = socketPair();
        halfTheTime->submit([task = pair.task, released] {
            released.wait();
            ::send(task->get(), "x", 1, MSG_NOSIGNAL);
            task->reset();
        });
        ends.push_back(std::move(pair.test));
    }
    release.set_value();
    for (auto& end : ends) EXPECT_EQ(outcome(end.get()), "x");
    EXPECT_EQ(halfTheTime->threadCount(), std::size_t(made.load()));
    EXPECT_EQ(made.load(), 20);

    // No thread at all and none to be had: the task is dropped, closing what it owns, rather
    // than left waiting for ever.
    static WorkerPool* const never = new WorkerPool([](std::function<void()>) { return false; });
    for (int i = 0; i < 3; ++i) {
        Pair pair = socketPair();
        never->submit([task = pair.task] { ::send(task->get(), "x", 1, MSG_NOSIGNAL); });
        pair.task.reset();
        EXPECT_EQ(outcome(pair.test.get()), "");
        EXPECT_EQ(never->threadCount(), 0u);
    }
}
