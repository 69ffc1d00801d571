// Internal to TransferCore. The process-wide pool that serves connections: one task per
// connection, a new thread whenever every existing one is busy (up to a high cap), and idle
// threads that end by themselves after a while.
#pragma once

#include "transfercore/ThreadAnnotations.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>

namespace transfercore {

class WorkerPool {
public:
    // The shared pool. It lives until the process ends.
    static WorkerPool& shared();

    // Queues `task` and returns at once; never waits for a thread to become free. A task that
    // cannot get a thread of its own (cap reached) runs when a thread frees up.
    void submit(std::function<void()> task) EXCLUDES(mutex_);

    // Threads alive now, and the most that were alive at once (for measurements).
    std::size_t threadCount() const EXCLUDES(mutex_);
    std::size_t peakThreadCount() const EXCLUDES(mutex_);

    static constexpr std::size_t maxThreads = 2048;

private:
    void work() EXCLUDES(mutex_);

    mutable Mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
    std::size_t threads_ GUARDED_BY(mutex_) = 0;
    std::size_t idle_ GUARDED_BY(mutex_) = 0;
    std::size_t peak_ GUARDED_BY(mutex_) = 0;
};

}  // namespace transfercore
