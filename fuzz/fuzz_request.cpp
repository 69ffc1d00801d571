// The request reader fed through a real socket: the header search, the parse, parameters,
// Content-Length and the body read must never crash or read out of bounds.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "transfercore/HTTPRequest.hpp"
#include "transfercore/UniqueFd.hpp"

using transfercore::HTTPRequest;
using transfercore::UniqueFd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 40000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    UniqueFd reader(fds[0]), writer(fds[1]);
    int buffer = 1 << 20;
    ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (::write(writer.get(), data, size) != static_cast<ssize_t>(size)) return 0;
    writer.reset();  // the peer closes after its bytes

    const auto request = HTTPRequest::read(reader.get());
    if (!request) return 0;
    if (request->method.empty() || request->path.find('?') != std::string::npos) std::abort();
    for (const char* name : {"path", "code", "device", "id", "size", "offset", "name", ""}) {
        const auto p = request->parameter(name);
        if (!p.isPresent() && !p.value.empty()) std::abort();
    }
    const auto length = request->contentLength();
    if (length && *length >= 0 && *length <= 65536) {
        const auto body = request->readBody(reader.get(), *length);
        if (body && static_cast<std::int64_t>(body->size()) != *length) std::abort();
    }
    return 0;
}
