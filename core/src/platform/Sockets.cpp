#include "platform/Sockets.hpp"

#include "config.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace transfercore::sockets {

namespace {

[[maybe_unused]] void closeOnExec(int fd) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

UniqueFd openStream() {
#if PELLORIN_HAVE_SOCK_CLOEXEC
    return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
    // No atomic form here (macOS): a program another thread starts in the moment between the
    // two calls inherits the socket.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (fd) closeOnExec(fd.get());
    return fd;
#endif
}

int accept(int listener, sockaddr_in& address) {
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
#if PELLORIN_HAVE_ACCEPT4
    const int fd = ::accept4(listener, generic, &length, SOCK_CLOEXEC);
#else
    const int fd = ::accept(listener, generic, &length);
    if (fd >= 0) closeOnExec(fd);
#endif
#if PELLORIN_EMULATE_INHERITED_NONBLOCK
    // What macOS and the BSDs hand out, so that the lines below run here as they do there.
    if (fd >= 0 && (::fcntl(listener, F_GETFL) & O_NONBLOCK) != 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
#endif
#if PELLORIN_ACCEPT_INHERITS_NONBLOCK
    // The intake's own receives say for themselves that they must not wait; the workers'
    // transfers rely on blocking reads and writes under the socket's time-outs, and would end
    // at the first full or empty buffer on a non-blocking socket.
    if (fd >= 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
#endif
    return fd;
}

int sendTimeoutMs(int socket) {
    timeval value{};
    socklen_t size = sizeof value;
    if (::getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, &size) != 0 ||
        (value.tv_sec == 0 && value.tv_usec == 0)) {
        return -1;
    }
    const std::int64_t millis = std::int64_t{value.tv_sec} * 1000 + value.tv_usec / 1000;
    return static_cast<int>(std::clamp<std::int64_t>(millis, 1, INT_MAX));
}

void holdPartialSegments([[maybe_unused]] int socket, [[maybe_unused]] bool hold) {
#if PELLORIN_HAVE_TCP_CORK
    // Uncorked, every time the socket fills, and at every ACK that lets Nagle's rule release
    // one, the partial segment at the tail of the queue goes out on its own. Those sends come
    // from whichever processor took the ACK, racing the sender's: over a veth pair (each
    // processor hands packets on through its own queue) they arrived out of order, the
    // receiver's duplicate ACKs made the sender retransmit a few MB per GiB it did not need to,
    // and a 1 GiB download ran at half nginx's speed (nginx corks its answers: tcp_nopush).
    const int on = hold ? 1 : 0;
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#endif
}

void limitUnsent([[maybe_unused]] int socket) {
#if PELLORIN_HAVE_TCP_NOTSENT_LOWAT
    ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, sizeof unsentLimit);
#endif
}

void prepareListener([[maybe_unused]] int listener) {
#if PELLORIN_HAVE_TCP_CONGESTION
    // Loss on Wi-Fi is mostly not congestion; loss-based control (cubic, the usual default)
    // halves its rate at each lost packet where BBR keeps to the measured bandwidth. Refused
    // unless the owner allows it (net.ipv4.tcp_allowed_congestion_control) or the kernel lacks
    // it: then nothing changes.
    static constexpr char bbr[] = "bbr";
    ::setsockopt(listener, IPPROTO_TCP, TCP_CONGESTION, bbr, sizeof bbr - 1);
#endif
}

}  // namespace transfercore::sockets
