// Internal to TransferCore. The rest of a download whose socket had no room: where it stands in
// the file and in its progress reports, so that it can wait for room with no thread of its own
// (the intake watches its socket) and go on at a worker once the phone takes more.
#pragma once

#include "platform/Events.hpp"
#include "platform/Progress.hpp"
#include "transfercore/ServerEvent.hpp"
#include "transfercore/UniqueFd.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace transfercore::share {

class UnfinishedDownload {
  public:
    using Clock = std::chrono::steady_clock;

    // The body of `length` bytes from `start` in `file`, its head already sent on `socket` and
    // its start reported in `progress`.
    // `held` is kept until the download ends.
    UnfinishedDownload(const Events& events, int socket, UniqueFd file, std::int64_t start,
                       std::int64_t length, ServerEvent::Progress progress, progress::Meter meter,
                       std::shared_ptr<void> held = {});

    // Sends on, on `socket`, until the body is all sent, the download fails, or the socket has
    // had no room for a moment. True when it ended (its last events raised); false when it
    // waits for room, which must come by deadline(). `timedOut`: the deadline passed without
    // room, and the download fails unless there is room at once, as a blocking send would.
    bool resume(int socket, bool timedOut);

    // The end of the send time-out that began when the socket last had no room; the latest
    // time, never, when the socket has no time-out.
    Clock::time_point deadline() const { return deadline_; }

  private:
    enum class Copy;
    // Each waits up to `timeout` ms whenever there is no room.
    Copy sendDirectly(int socket, int timeout);
    Copy sendThroughBuffer(int socket, int timeout);
    void moved(int socket);
    std::int64_t delivered(int socket) const;
    void end(int socket, Copy how);

    const Events& events_;
    const UniqueFd file_;
    std::int64_t offset_;     // in the file, of the first byte not sent yet
    std::int64_t remaining_;  // bytes not sent yet
    const std::int64_t length_;
    ServerEvent::Progress progress_;
    progress::Meter meter_;
    bool direct_ = true;  // until the kernel says it cannot send this file by itself
    std::int64_t ask_;    // of one sendfile()
    // Where the body begins in the socket's stream, when the system tells what the phone
    // acknowledged: progress then counts what the phone has, not what the kernel took.
    std::optional<std::uint64_t> bodyAt_;
    Clock::time_point deadline_ = Clock::time_point::max();
    const std::shared_ptr<void> held_;
};

// The download that the request just answered on this thread left waiting for room, if any:
// the caller keeps the connection open and hands both to the intake.
std::unique_ptr<UnfinishedDownload> takeUnfinished();

// For the download being answered on this thread: it waits for room as `rest`.
void leaveUnfinished(std::unique_ptr<UnfinishedDownload> rest);

}  // namespace transfercore::share
