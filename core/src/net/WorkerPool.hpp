// Internal to TransferCore. The process-wide pool that serves connections: one task per
// connection, a new thread whenever every existing one is busy (up to a high cap), and idle
// threads that end by themselves after a while.
//
// A task goes straight to one idle thread (the one that became idle last, whose stack and
// caches are still warm) rather than through a queue that every thread watches, so handing a
// connection over costs one short lock and, at most, one wake-up.
#pragma once

#include "transfercore/ThreadAnnotations.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <semaphore>
#include <vector>

namespace transfercore {

class WorkerPool {
  public:
    // The shared pool. It lives until the process ends.
    static WorkerPool& shared();

    // Hands `task` to a thread and returns at once; never waits for a thread to become free.
    // A task that cannot get a thread of its own (cap reached) runs when a thread frees up.
    void submit(std::function<void()> task) EXCLUDES(mutex_);

    // Threads alive now, and the most that were alive at once (for measurements).
    std::size_t threadCount() const EXCLUDES(mutex_);
    std::size_t peakThreadCount() const EXCLUDES(mutex_);

    static constexpr std::size_t maxThreads = 2048;

  private:
    // One idle thread waiting for its next task.
    struct Slot {
        std::function<void()> task;  // written by the submitter before `ready` is released
        std::binary_semaphore ready{0};
    };

    void work(std::function<void()> first) EXCLUDES(mutex_);
    // The next task for a thread that just finished one, or nothing when it timed out idle.
    std::function<void()> next(Slot& slot) EXCLUDES(mutex_);
    static void setThreadName(const char* name);

    mutable Mutex mutex_;
    std::vector<Slot*> idle_ GUARDED_BY(mutex_);                    // most recently idle last
    std::deque<std::function<void()>> waiting_ GUARDED_BY(mutex_);  // only once at the cap
    std::size_t threads_ GUARDED_BY(mutex_) = 0;
    std::size_t peak_ GUARDED_BY(mutex_) = 0;
};

}  // namespace transfercore
