// Internal to TransferCore. Sockets made and accepted the same way on every system: closed on
// exec, and an accepted one blocking whatever its listener is, for the workers' transfers.
#pragma once

#include "transfercore/UniqueFd.hpp"

#include <netinet/in.h>

#include <cstdint>
#include <optional>

namespace transfercore::sockets {

// A TCP/IPv4 socket, closed on exec; empty (errno set) on failure.
UniqueFd openStream();

// Accepts one connection from `listener` into `address`, closed on exec and blocking even
// where accept() passes the listener's O_NONBLOCK on. -1 with errno as accept() leaves it.
int accept(int listener, sockaddr_in& address);

// The socket's own send time-out in milliseconds, for poll() while a body waits for room; -1
// (wait for ever) when none is set.
int sendTimeoutMs(int socket);

// While `hold`, the socket sends only full segments, however its sender's calls cut the data:
// for a body sent in many calls, from the head to its last byte. Releasing sends what is held.
// Nothing where the system has no such switch.
void holdPartialSegments(int socket, bool hold);

// The most a download's socket holds unsent, where the system can bound it: what was handed to
// the socket is then ahead of what is on its way to the phone by no more than this, and room to
// send comes once less than half of it is left.
inline constexpr int unsentLimit = 256 << 10;

// Bounds what `socket` holds unsent by unsentLimit; nothing where the system cannot.
void limitUnsent(int socket);

// Where the stream of `socket` stands: the bytes written to it so far, and how many of them the
// peer has acknowledged. Empty where the system does not tell.
struct StreamPosition {
    std::uint64_t written = 0;
    std::uint64_t acknowledged = 0;
};
std::optional<StreamPosition> streamPosition(int socket);

// Sets, on a listener, what every connection accepted from it takes over for sending: BBR where
// the system lets this process choose it (else the system's own congestion control stays,
// silently).
void prepareListener(int listener);

}  // namespace transfercore::sockets
