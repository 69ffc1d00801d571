// Internal to TransferCore. The time-outs of a connection's blocking transfers.
#pragma once

#include "config.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

namespace transfercore {

// Both directions of a blocking socket give up after `timeout` without progress.
inline void setTimeouts(int fd, std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timeval value{};
    value.tv_sec = static_cast<decltype(value.tv_sec)>(seconds.count());
    value.tv_usec = static_cast<decltype(value.tv_usec)>(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count());
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Linux copies the listener's time-outs into every connection it accepts (found out at
// configure time), which spares two system calls per connection; a listener never blocks (the
// intake's is non-blocking), so they do nothing to it.
constexpr bool timeoutsInherited = PELLORIN_ACCEPT_INHERITS_TIMEOUTS;

}  // namespace transfercore
