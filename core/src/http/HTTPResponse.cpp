/*
 * Builds answers and writes them to a socket, blocking until they are out or a write fails. The
 * JSON functions lead to jsonPieces(), or to jsonOwnedPieces() for a body whose memory is to be
 * freed while it is sent; both add up the length, build the head and gather head and pieces into
 * sendmsg calls. Building the head also records in keepalive whether the connection stays open, so
 * the request's body has to be read before that. A failed write is recorded there too, which keeps
 * the connection from being used again.
 */
#include "transfercore/HTTPResponse.hpp"

#include "http/JsonText.hpp"
#include "http/KeepAlive.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace transfercore::HTTPResponse {

namespace {

#if defined(MSG_NOSIGNAL)
// Writing to a connection the peer has closed then fails with EPIPE instead of raising SIGPIPE,
// which by default ends the process.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;  // SO_NOSIGPIPE is set on every connection instead
#endif

}  // namespace

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 422:
            return "Unprocessable Content";
        case 429:
            return "Too Many Requests";
        case 503:
            return "Service Unavailable";
        case 507:
            return "Insufficient Storage";
        default:
            return "Internal Server Error";
    }
}

// The name Content-Length is matched in exactly this spelling; in another one the answer counts as
// undelimited and says close. An idle time under one second arrives here as 0 and leaves out the
// Keep-Alive line.
std::string head(int status, const Headers& headers) {
    std::string out;
    out.reserve(128);
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason(status);
    out += "\r\n";
    bool delimited = false;
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
        if (name == "Content-Length") delimited = true;
    }
    long long idle = 0;
    const std::string_view connection = keepalive::connectionHeader(delimited, idle);
    out += "Connection: ";
    out += connection;
    out += "\r\n";
    if (connection != "close" && idle > 0) {
        out += "Keep-Alive: timeout=";
        out += std::to_string(idle);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// With moreToCome the kernel may hold back a partial packet to fill it with the next send, so the
// last call for an answer passes false. On failure, part of the data may already be out.
bool sendAll(int socket, std::string_view data, bool moreToCome) {
#if defined(MSG_MORE)
    const int flags = moreToCome ? sendFlags | MSG_MORE : sendFlags;
#else
    static_cast<void>(moreToCome);
    const int flags = sendFlags;
#endif
    while (!data.empty()) {
        const ssize_t n = ::send(socket, data.data(), data.size(), flags);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            keepalive::writeFailed();
            return false;
        }
    }
    return true;
}

// Invalid UTF-8 is replaced instead of making dump() throw. Should it throw for another reason,
// the client still gets a valid JSON object.
std::string serialize(const nlohmann::json& object) {
    try {
        return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}";
    }
}

void json(int socket, int status, const nlohmann::json& object) {
    jsonText(socket, status, serialize(object));
}

void json(int socket, int status, const nlohmann::json& object, const Headers& extra) {
    jsonText(socket, status, serialize(object), extra);
}

void error(int socket, int status, std::string_view text, const Headers& extra) {
    std::string body = "{\"error\":";
    jsontext::appendString(body, text);
    body += '}';
    jsonText(socket, status, body, extra);
}

void jsonText(int socket, int status, std::string_view body, const Headers& extra) {
    jsonPieces(socket, status, {body}, extra);
}

namespace {

// The pieces one sendmsg may take.
#if defined(IOV_MAX)
constexpr std::size_t most = IOV_MAX;
#else
// POSIX allows no IOV_MAX below 16, so this fits where the macro is not defined; sendmsg refuses a
// longer list.
constexpr std::size_t most = 16;
#endif

template <typename Pieces>
std::string jsonHead(int status, const Pieces& body, const Headers& extra) {
    std::size_t length = 0;
    for (const auto& piece : body) length += piece.size();
    Headers headers = {{"Content-Type", "application/json; charset=utf-8"},
                       {"Content-Length", std::to_string(length)}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return head(status, headers);
}

}  // namespace

void jsonPieces(int socket, int status, const std::vector<std::string_view>& body,
                const Headers& extra) {
    const std::string start = jsonHead(status, body, extra);
    std::vector<iovec> parts;
    parts.reserve(body.size() + 1);
    for (std::string_view piece : body) {
        // An empty piece left at the end would make sendmsg return 0 after everything else went
        // out, and that counts as a failed write.
        if (piece.empty()) continue;
        parts.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    parts.insert(parts.begin(), {const_cast<char*>(start.data()), start.size()});
    std::size_t next = 0;
    while (next < parts.size()) {
        msghdr message{};
        message.msg_iov = parts.data() + next;
        message.msg_iovlen =
            static_cast<decltype(message.msg_iovlen)>(std::min(most, parts.size() - next));
        ssize_t sent = ::sendmsg(socket, &message, sendFlags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return keepalive::writeFailed();
        // Step past what went out; a piece sent in part keeps its rest.
        while (sent > 0) {
            // With a head of 100 bytes, a piece of 50 and 120 sent, the head is passed, 20 come
            // off the piece and the next call starts at its remaining 30.
            iovec& part = parts[next];
            const auto taken = std::min(part.iov_len, static_cast<std::size_t>(sent));
            part.iov_base = static_cast<char*>(part.iov_base) + taken;
            part.iov_len -= taken;
            sent -= static_cast<ssize_t>(taken);
            if (part.iov_len == 0) ++next;
        }
    }
}

bool jsonOwnedPieces(int socket, int status, std::vector<std::string>& body,
                     const std::function<void(std::size_t)>& freed, const Headers& extra) {
    // Built before the loop, because the sizes it adds up are gone once pieces are freed.
    const std::string start = jsonHead(status, body, extra);
    std::size_t headSent = 0;
    std::size_t next = 0;    // the first piece not all sent
    std::size_t offset = 0;  // how much of it went out
    const auto stepPastSent = [&] {
        // Also passes empty pieces, whose size equals an offset of 0. The swap gives the memory
        // back, which clear() need not do, and so freed is told the capacity and not the size.
        while (next < body.size() && body[next].size() == offset) {
            const std::size_t bytes = body[next].capacity();
            std::string().swap(body[next++]);
            offset = 0;
            if (freed) freed(bytes);
        }
    };
    std::vector<iovec> parts;
    parts.reserve(std::min(most, body.size() + 1));
    for (;;) {
        stepPastSent();
        // Checked after stepping, so the last piece is freed before the return. Past this point
        // some bytes are unsent, and the list built below is never empty.
        if (headSent == start.size() && next == body.size()) return true;
        parts.clear();
        if (headSent < start.size()) {
            parts.push_back({const_cast<char*>(start.data()) + headSent, start.size() - headSent});
        }
        for (std::size_t i = next; i < body.size() && parts.size() < most; ++i) {
            // Only the first unsent piece can have gone out in part; later ones start at 0.
            const std::size_t from = i == next ? offset : 0;
            if (body[i].size() > from)
                parts.push_back({body[i].data() + from, body[i].size() - from});
        }
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(parts.size());
        const ssize_t sent = ::sendmsg(socket, &message, sendFlags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            keepalive::writeFailed();
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        const std::size_t ofHead = std::min(left, start.size() - headSent);
        headSent += ofHead;
        left -= ofHead;
        // Step past what went out; a piece sent in part keeps its rest.
        while (left > 0) {
            stepPastSent();
            // With pieces of 10 and 30 and 25 bytes left to account for, the first takes 10, the
            // next round frees it and resets the offset, and the second takes 15.
            const std::size_t taken = std::min(left, body[next].size() - offset);
            offset += taken;
            left -= taken;
        }
    }
}

}  // namespace transfercore::HTTPResponse
