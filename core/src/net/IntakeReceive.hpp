// Internal to TransferCore. The non-blocking receive the intake's files share.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace transfercore::intake {

inline constexpr std::string_view terminator = "\r\n\r\n";

// Connections stay blocking, for the workers' transfers; every receive made for the intake
// says for itself that it must not wait, which spares switching the mode back and forth.
inline ssize_t receive(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

inline bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace transfercore::intake
