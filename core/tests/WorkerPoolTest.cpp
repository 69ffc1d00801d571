#include "net/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>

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

    // Idle threads are reused rather than multiplied.
    const std::size_t threads = pool.threadCount();
    for (int i = 0; i < 200; ++i) {
        std::promise<void> done;
        pool.submit([&done] { done.set_value(); });
        done.get_future().wait();
    }
    EXPECT_LE(pool.threadCount(), threads + 1);
}
