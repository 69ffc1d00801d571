// Internal to TransferCore. Where one server's events go, and the clock its progress reports
// are timed by: what every room that reports is given.
#pragma once

#include "platform/Progress.hpp"
#include "transfercore/ServerEvent.hpp"
#include "transfercore/ThreadAnnotations.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace transfercore {

class Events {
  public:
    using Handler = std::function<void(const ServerEvent&)>;

    // Any thread, while workers raise events: the handler is replaced as a whole, and a worker
    // calls the one it copied without a lock.
    void setHandler(Handler handler) EXCLUDES(lock_);
    Handler handler() const EXCLUDES(lock_);
    void setClock(progress::Clock clock) EXCLUDES(lock_);
    progress::Clock clock() const EXCLUDES(lock_);

    // Calls the handler, if any, on this thread.
    void raise(const ServerEvent& event) const EXCLUDES(lock_);

    // A download's beginning: raises Sending and its first progress report (`id` names the
    // download in every report), and gives the report, now moving, with the meter that paces
    // the next ones.
    struct Started {
        ServerEvent::Progress progress;
        progress::Meter meter;
    };
    Started startDownload(std::string id, const std::string& logical, const std::string& peer,
                          const std::string& device, std::int64_t length) const EXCLUDES(lock_);

  private:
    mutable Mutex lock_;
    std::shared_ptr<const Handler> handler_ GUARDED_BY(lock_);
    progress::Clock clock_ GUARDED_BY(lock_);
};

}  // namespace transfercore
