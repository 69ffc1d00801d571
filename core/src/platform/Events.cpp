/*
 * Holds one server's event handler and progress clock behind a lock, and hands events to the
 * handler on the thread that raises them. Starting a download goes through the same path, so its
 * first two events reach the handler before the caller gets the meter.
 */
#include "platform/Events.hpp"

namespace transfercore {

void Events::setHandler(Handler handler) {
    auto shared = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    MutexLock hold(lock_);
    handler_ = std::move(shared);
}

Events::Handler Events::handler() const {
    MutexLock hold(lock_);
    return handler_ ? *handler_ : Handler();
}

void Events::setClock(progress::Clock clock) {
    MutexLock hold(lock_);
    clock_ = std::move(clock);
}

progress::Clock Events::clock() const {
    MutexLock hold(lock_);
    return clock_;
}

// The shared pointer keeps the handler alive after the lock is released, so a replaced handler may
// still be finishing a call.
void Events::raise(const ServerEvent& event) const {
    std::shared_ptr<const Handler> handler;
    {
        MutexLock hold(lock_);
        handler = handler_;
    }
    if (handler) (*handler)(event);
}

Events::Started Events::startDownload(std::string id, const std::string& logical,
                                      const std::string& peer, const std::string& device,
                                      std::int64_t length) const {
    raise(ServerEvent::Sending{logical, length, peer});
    using Progress = ServerEvent::Progress;
    Started started{Progress{std::move(id), Progress::Direction::download, logical, peer, device, 0,
                             length, Progress::Stage::started},
                    progress::Meter(clock(), progress::interval)};
    // The handler sees the stage as started; only the returned report says moving.
    raise(started.progress);
    started.meter.reported();
    started.progress.stage = Progress::Stage::moving;
    return started;
}

}  // namespace transfercore
