// Apart from Sockets.cpp: Linux's <linux/tcp.h>, whose tcp_info has the counters, cannot be
// included beside <netinet/tcp.h>, whose tcp_info (glibc's) lacks them.
#include "config.h"
#include "platform/Sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#if PELLORIN_HAVE_TCP_INFO_BYTES_ACKED
#include <linux/tcp.h>
#endif

namespace transfercore::sockets {

std::optional<StreamPosition> streamPosition([[maybe_unused]] int socket) {
#if PELLORIN_HAVE_TCP_INFO_BYTES_ACKED
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // An older kernel fills in less: without the counters below there is nothing to tell.
    if (size < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans) {
        return std::nullopt;
    }
    // One snapshot, taken under the socket's lock: sent once (resent bytes counted once) plus
    // not sent yet is everything written.
    const std::uint64_t sentOnce = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
    return StreamPosition{sentOnce + info.tcpi_notsent_bytes, info.tcpi_bytes_acked};
#else
    return std::nullopt;
#endif
}

}  // namespace transfercore::sockets
