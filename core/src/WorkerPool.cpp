#include "WorkerPool.hpp"

#include <chrono>
#include <system_error>
#include <thread>

namespace transfercore {

namespace {
// How long a thread waits for work before it ends.
constexpr auto idleLifetime = std::chrono::seconds(20);
}  // namespace

WorkerPool& WorkerPool::shared() {
    // Never destroyed: detached workers may still be finishing when the process exits.
    static WorkerPool* pool = new WorkerPool;
    return *pool;
}

void WorkerPool::submit(std::function<void()> task) {
    bool spawn = false;
    {
        MutexLock hold(mutex_);
        tasks_.push_back(std::move(task));
        // Every queued task needs a thread of its own: a slow connection may block its thread
        // for a minute, and must not hold up the ones behind it.
        if (tasks_.size() > idle_ && threads_ < maxThreads) {
            ++threads_;
            peak_ = std::max(peak_, threads_);
            spawn = true;
        }
    }
    if (!spawn) {
        ready_.notify_one();
        return;
    }
    try {
        std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had now: the task waits for a running one.
        MutexLock hold(mutex_);
        --threads_;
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

void WorkerPool::work() {
    MutexLock hold(mutex_);
    for (;;) {
        while (tasks_.empty()) {
            ++idle_;
            const bool woke = ready_.wait_for(mutex_, idleLifetime, [this]() REQUIRES(mutex_) {
                return !tasks_.empty();
            });
            --idle_;
            if (!woke) {
                --threads_;
                return;
            }
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        mutex_.unlock();
        task();
        task = nullptr;
        mutex_.lock();
    }
}

}  // namespace transfercore
