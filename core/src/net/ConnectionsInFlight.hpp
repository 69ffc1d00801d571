// Internal to TransferCore. The connections of one server that workers hold, counted so that
// waitUntilIdle() and the intake's end can wait for them.
#pragma once

#include "transfercore/ThreadAnnotations.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>

namespace transfercore {

// The connections of one server that a worker has, for waitUntilIdle(). Counted without the
// lock, which only a count reaching zero takes, to wake waiters.
struct ConnectionsInFlight {
    std::atomic<std::size_t> count = 0;
    Mutex mutex;
    std::condition_variable_any none;
};

// Counts one connection as in flight for as long as it lives.
class RequestInFlight {
  public:
    explicit RequestInFlight(std::shared_ptr<ConnectionsInFlight> counter)
        : counter_(std::move(counter)) {
        counter_->count.fetch_add(1, std::memory_order_relaxed);
    }
    RequestInFlight(RequestInFlight&&) noexcept = default;
    RequestInFlight& operator=(RequestInFlight&&) = delete;
    ~RequestInFlight() {
        if (!counter_ || counter_->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        // Under the lock, so a waiter between its check and its wait cannot miss this.
        MutexLock hold(counter_->mutex);
        counter_->none.notify_all();
    }

  private:
    std::shared_ptr<ConnectionsInFlight> counter_;
};

}  // namespace transfercore
