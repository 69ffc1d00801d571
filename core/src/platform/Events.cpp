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

void Events::raise(const ServerEvent& event) const {
    std::shared_ptr<const Handler> handler;
    {
        MutexLock hold(lock_);
        handler = handler_;
    }
    if (handler) (*handler)(event);
}

}  // namespace transfercore
