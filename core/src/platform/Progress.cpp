/*
 * Swaps and copies the progress clock under eventLock_, so callers run their own copy after the
 * lock is released.
 */
#include "transfercore/TransferServer.hpp"

namespace transfercore {

void TransferServer::setProgressClock(ProgressClock clock) {
    MutexLock hold(eventLock_);
    progressClock_ = std::move(clock);
}

TransferServer::ProgressClock TransferServer::progressClock() const {
    MutexLock hold(eventLock_);
    return progressClock_;
}

}  // namespace transfercore
