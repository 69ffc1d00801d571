// Internal to TransferCore. The process-wide pool that serves connections: one task per
// connection, a new thread whenever every existing one is busy (up to a high cap), and idle
// threads that end by themselves after a while.
//
// A task goes straight to one idle thread (the one that became idle last, whose stack and
// caches are still warm) rather than through a queue that every thread watches, so handing a
// connection over costs one short lock and, at most, one wake-up. Only when no thread is idle
// does a task wait in the queue, for the new thread started for it or whichever finishes first.
#pragma once

#include "transfercore/ThreadAnnotations.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <semaphore>
#include <type_traits>
#include <utility>
#include <vector>

namespace transfercore {

// A move-only callable taking nothing and giving nothing, so a task can own what it serves (a
// connection's descriptor) and close it when it is dropped unrun.
class Task {
  public:
    Task() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
    Task(F f) : callable_(std::make_unique<Model<F>>(std::move(f))) {}

    void operator()() { callable_->run(); }
    explicit operator bool() const { return callable_ != nullptr; }

  private:
    struct Callable {
        virtual ~Callable() = default;
        virtual void run() = 0;
    };
    template <typename F>
    struct Model final : Callable {
        explicit Model(F f) : f(std::move(f)) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Callable> callable_;
};

class WorkerPool {
  public:
    // Starts a detached thread that runs `body`; false when no thread could be made.
    using ThreadStarter = std::function<bool(std::function<void()> body)>;

    // A pool whose threads come from `starter` (std::thread when empty). Tests make their own
    // to see what thread-creation failures do; it must outlive its threads.
    explicit WorkerPool(ThreadStarter starter = nullptr) : starter_(std::move(starter)) {}

    // The shared pool. It lives until the process ends.
    static WorkerPool& shared();

    // Hands `task` to a thread and returns at once; never waits for a thread to become free.
    // A task that cannot get a thread of its own (cap reached, or no thread could be made) runs
    // when a running thread frees up; when no thread runs at all and none can be made, the
    // task is dropped unrun, which closes whatever it owns.
    void submit(Task task) EXCLUDES(mutex_);

    // Threads alive now, and the most that were alive at once (for measurements).
    std::size_t threadCount() const EXCLUDES(mutex_);
    std::size_t peakThreadCount() const EXCLUDES(mutex_);
    // Threads waiting for a task now: a later submit reuses one of them rather than start one.
    std::size_t idleThreadCount() const EXCLUDES(mutex_);

    static constexpr std::size_t maxThreads = 2048;

  private:
    // One idle thread waiting for its next task. The submitter wakes it only when it has gone
    // to sleep: a thread still looking for work sees the task by itself, which spares a
    // wake-up system call per task under a stream of short requests.
    struct Slot {
        enum State : int { looking, handed, asleep };
        Task task;  // written by the submitter before `state` becomes `handed`
        std::atomic<int> state = looking;
        std::binary_semaphore ready{0};  // released only for a thread that is `asleep`
    };

    bool startThread();
    void work() EXCLUDES(mutex_);
    // The next task for a thread, or nothing when it timed out idle (and has left the count).
    Task next(Slot& slot) EXCLUDES(mutex_);
    static void setThreadName(const char* name);

    const ThreadStarter starter_;
    mutable Mutex mutex_;
    std::vector<Slot*> idle_ GUARDED_BY(mutex_);   // most recently idle last
    std::deque<Task> waiting_ GUARDED_BY(mutex_);  // only while no thread is idle
    std::size_t threads_ GUARDED_BY(mutex_) = 0;   // running, and being started
    std::size_t peak_ GUARDED_BY(mutex_) = 0;
};

}  // namespace transfercore
