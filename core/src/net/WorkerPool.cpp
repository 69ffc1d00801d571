#include "net/WorkerPool.hpp"

#include "config.h"

#include <pthread.h>

#if PELLORIN_HAVE_MALLOC_TRIM
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace transfercore {

namespace {
// How long a thread waits for work before it ends.
constexpr auto idleLifetime = std::chrono::seconds(20);
// How long a thread that just finished a task looks for the next one before it sleeps. Under a
// stream of short requests this saves a sleeping thread's wake-up per connection, which costs
// more than answering the request.
constexpr auto spinTime = std::chrono::microseconds(50);
}  // namespace

WorkerPool& WorkerPool::shared() {
    // Never destroyed: detached workers may still be finishing when the process exits.
    static WorkerPool* pool = new WorkerPool;
    return *pool;
}

void WorkerPool::setThreadName(const char* name) {
#if PELLORIN_HAVE_PTHREAD_SETNAME_SELF
    ::pthread_setname_np(name);
#else
    ::pthread_setname_np(::pthread_self(), name);
#endif
}

bool WorkerPool::startThread() {
    std::function<void()> body = [this] { work(); };
    if (starter_) return starter_(std::move(body));
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void WorkerPool::submit(Task task) {
    if (!task) return;
    Slot* slot = nullptr;
    {
        MutexLock hold(mutex_);
        if (!idle_.empty()) {
            slot = idle_.back();
            idle_.pop_back();
        } else {
            // Room for every thread's slot, so that a thread going idle never needs memory
            // (it would have no one to hand a failure to).
            if (threads_ < maxThreads) idle_.reserve(threads_ + 1);
            // Queued before any thread is made, so whichever thread looks next finds it.
            waiting_.push_back(std::move(task));
            if (threads_ >= maxThreads) return;
            ++threads_;
            peak_ = std::max(peak_, threads_);
        }
    }
    if (slot != nullptr) {
        slot->task = std::move(task);
        if (slot->state.exchange(Slot::handed, std::memory_order_acq_rel) == Slot::asleep) {
            slot->ready.release();
        }
        return;
    }
    if (startThread()) return;
    std::deque<Task> stranded;
    {
        MutexLock hold(mutex_);
        // Tasks stay queued for the threads that run; with none at all they would wait for
        // ever, so they are dropped (closing their connections) instead.
        if (--threads_ == 0) stranded.swap(waiting_);
    }
}

std::size_t WorkerPool::threadCount() const {
    MutexLock hold(mutex_);
    return threads_;
}

std::size_t WorkerPool::peakThreadCount() const {
    MutexLock hold(mutex_);
    return peak_;
}

std::size_t WorkerPool::idleThreadCount() const {
    MutexLock hold(mutex_);
    return idle_.size();
}

void WorkerPool::work() {
    setThreadName("pellorin-worker");
    Slot slot;
    while (Task task = next(slot)) {
        try {
            task();
        } catch (...) {
            // An exception ends its task only (memory running out over a huge listing, say):
            // unwinding closed whatever the task owned, its connection among them, and this
            // thread goes on serving others.
        }
    }
}

Task WorkerPool::next(Slot& slot) {
    {
        MutexLock hold(mutex_);
        if (!waiting_.empty()) {
            Task task = std::move(waiting_.front());
            waiting_.pop_front();
            return task;
        }
        idle_.push_back(&slot);
    }
    const auto spinUntil = std::chrono::steady_clock::now() + spinTime;
    const auto isHanded = [&slot] {
        return slot.state.load(std::memory_order_acquire) == Slot::handed;
    };
    bool handed = isHanded();
    while (!handed && std::chrono::steady_clock::now() < spinUntil) {
        std::this_thread::yield();
        handed = isHanded();
    }
    if (!handed) {
        int expected = Slot::looking;
        // Failing means the task came in between; otherwise the submitter will release.
        handed = !slot.state.compare_exchange_strong(expected, Slot::asleep,
                                                     std::memory_order_acq_rel) ||
                 slot.ready.try_acquire_for(idleLifetime);
    }
    if (!handed) {
        bool leaving = false;
        bool lastOne = false;
        {
            MutexLock hold(mutex_);
            const auto mine = std::find(idle_.begin(), idle_.end(), &slot);
            if (mine != idle_.end()) {
                idle_.erase(mine);
                leaving = true;
                lastOne = --threads_ == 0;
            }
        }
        if (leaving) {
#if PELLORIN_HAVE_MALLOC_TRIM
            // The pool is empty: whatever burst of connections there was is over. glibc keeps
            // what the workers freed in their arenas; give it back to the system.
            if (lastOne) ::malloc_trim(0);
#else
            (void)lastOne;
#endif
            return {};
        }
        // A submitter took this slot just as the wait ran out; its task is on the way.
        slot.ready.acquire();
    }
    slot.state.store(Slot::looking, std::memory_order_relaxed);
    return std::exchange(slot.task, Task());
}

}  // namespace transfercore
