/*
 * Reads one request from a socket, splits it into method, path, query and headers, and then serves
 * the body and the query parameters on demand. read() receives until the blank line that ends the
 * head and passes both sides of it to parse(), which keeps the bytes after it as leftover.
 * readBodyInto() takes leftover first and the socket second, so body bytes that came along with
 * the head are not lost. A body read to its end is reported to keepalive, whose decision about the
 * connection depends on it.
 */
#include "transfercore/HTTPRequest.hpp"

#include "http/KeepAlive.hpp"
#include "platform/Text.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace transfercore {

namespace {

constexpr std::string_view terminator = "\r\n\r\n";

// One receive, retried on EINTR. Gives the byte count, 0 when the peer closed, -1 on failure
// (including the socket's receive time-out).
ssize_t receive(int socket, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" to space, then percent-decoding; nothing when an escape is malformed or the result is not
// UTF-8.
std::optional<std::string> formDecode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // An escape needs two characters after the percent sign: "%4" has i + 2 equal to its
            // size and is malformed, while "%41" gives 4 * 16 + 1 = 65, an "A".
            if (i + 2 >= raw.size()) return std::nullopt;
            const int high = hexValue(raw[i + 1]);
            const int low = hexValue(raw[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    // Checked on the whole result, because the bytes of one character can come from several
    // escapes, as in "%C3%A9".
    if (!text::isValidUtf8(out)) return std::nullopt;
    return out;
}

}  // namespace

// Fails only when the request line has fewer than two words; a missing version becomes an empty
// string and a header line without a colon is skipped. Lines and words are views into headerText,
// which ends with this call, so the request keeps copies.
std::optional<HTTPRequest> HTTPRequest::parse(std::string_view headerBlock, std::string_view rest) {
    const std::string headerText = text::repairUtf8(headerBlock);
    std::string_view remaining = headerText;

    const auto nextLine = [&remaining]() {
        const auto end = remaining.find("\r\n");
        std::string_view line = remaining.substr(0, end);
        remaining = end == std::string_view::npos ? std::string_view() : remaining.substr(end + 2);
        return line;
    };

    // The request line: words separated by runs of spaces (a tab is not a separator).
    const std::string_view requestLine = nextLine();
    std::string_view words[3];
    std::size_t count = 0;
    for (std::size_t i = 0; i < requestLine.size() && count < 3;) {
        if (requestLine[i] == ' ') {
            ++i;
            continue;
        }
        const auto end = std::min(requestLine.find(' ', i), requestLine.size());
        words[count++] = requestLine.substr(i, end - i);
        i = end;
    }
    if (count < 2) return std::nullopt;

    HTTPRequest request;
    request.method = text::asciiUpper(words[0]);
    const std::string_view target = words[1];
    // Path and query stay undecoded here: eachParameter() must split at "&" and "=" first, or an
    // escaped "%26" inside a value would count as a separator.
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
        request.query = std::string(target.substr(question + 1));
    request.version = std::string(words[2]);

    while (!remaining.empty()) {
        const std::string_view line = nextLine();
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = text::asciiLower(text::trimSpaces(line.substr(0, colon)));
        std::string value(text::trimSpaces(line.substr(colon + 1)));
        // Compared before the assignment below, where a later line replaces an earlier one of the
        // same name. The comparison is of text: 5 and 5 agree, while 5 and 7, or 5 and 05, set the
        // flag.
        if (name == "content-length") {
            const auto earlier = request.headers.find(name);
            if (earlier != request.headers.end() && earlier->second != value) {
                request.lengthsDisagree = true;
            }
        }
        request.headers[std::move(name)] = std::move(value);
    }
    request.leftover = std::string(rest);
    return request;
}

std::optional<HTTPRequest> HTTPRequest::read(int socket) {
    std::string buffer;
    buffer.reserve(headerReadSize);
    std::size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
        // Tested before a receive, so the buffer can pass headerLimit, but by less than
        // headerReadSize.
        if (buffer.size() >= headerLimit) return std::nullopt;
        const std::size_t before = buffer.size();
        buffer.resize(before + headerReadSize);
        const ssize_t n = receive(socket, buffer.data() + before, headerReadSize);
        if (n <= 0) return std::nullopt;
        // Cut back to what arrived, so the search sees no filler bytes and the next receive
        // continues right behind these.
        buffer.resize(before + static_cast<std::size_t>(n));
        // Only the new bytes and the three before them can complete a terminator.
        headerEnd = buffer.find(terminator, before >= 3 ? before - 3 : 0);
    }
    const std::string_view all = buffer;
    return parse(all.substr(0, headerEnd), all.substr(headerEnd + terminator.size()));
}

std::optional<std::string> HTTPRequest::header(const std::string& lowerName) const {
    const auto found = headers.find(lowerName);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

std::optional<std::int64_t> HTTPRequest::contentLength() const {
    const auto found = headers.find("content-length");
    if (found == headers.end()) return std::nullopt;
    const std::string_view value = text::trimSpaces(found->second);
    if (value.empty()) return std::nullopt;
    return text::parseInt64(value);
}

std::optional<std::string_view> HTTPRequest::framingFault() const {
    if (lengthsDisagree) return "Conflicting Content-Length";
    // Read as chunked by one party and by its length by another, one body would be two.
    if (headers.contains("transfer-encoding") && headers.contains("content-length")) {
        return "Send either Content-Length or Transfer-Encoding";
    }
    return std::nullopt;
}

// The destination must have room for length bytes. leftover is copied but not used up, so a second
// call would start with the same bytes again.
bool HTTPRequest::readBodyInto(int socket, char* destination, std::int64_t length) const {
    if (length <= 0) return true;
    const auto total = static_cast<std::size_t>(length);
    // With a length of 10 and 4 bytes in leftover, 4 are copied and the socket is asked for at
    // most 6, so bytes behind the body stay unread.
    std::size_t have = std::min(total, leftover.size());
    std::copy_n(leftover.data(), have, destination);
    while (have < total) {
        const ssize_t n = receive(socket, destination + have, std::min(total - have, bodyReadSize));
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    keepalive::bodyRead();
    return true;
}

// A negative length gives an empty body. The full size is allocated before the first byte arrives,
// so the length has to be bounded before the call.
std::optional<std::string> HTTPRequest::readBody(int socket, std::int64_t length) const {
    std::string body(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), '\0');
    if (!readBodyInto(socket, body.data(), length)) return std::nullopt;
    return body;
}

namespace {

// Calls `found` with every occurrence of `name` in `query` until it gives false.
template <typename Found>
void eachParameter(std::string_view query, std::string_view name, const Found& found) {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        // Decoded before the comparison, so "n%61me" matches "name". A key that does not decode is
        // passed over.
        const auto key = formDecode(piece.substr(0, equals));
        if (!key || *key != name) continue;
        const std::string_view rawValue =
            equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        // A value that does not decode is still reported: "tag=a&tag=%zz" gives present with "a",
        // then undecodable. A piece without "=" is present with an empty value.
        auto value = formDecode(rawValue);
        const bool more = value ? found({QueryParameter::Kind::present, std::move(*value)})
                                : found({QueryParameter::Kind::undecodable, {}});
        if (!more) return;
    }
}

}  // namespace

// The first occurrence decides, even an undecodable one; with none, the default-constructed
// QueryParameter is returned.
QueryParameter HTTPRequest::parameter(std::string_view name) const {
    QueryParameter first;
    eachParameter(query, name, [&](QueryParameter found) {
        first = std::move(found);
        return false;
    });
    return first;
}

std::vector<QueryParameter> HTTPRequest::parameters(std::string_view name) const {
    std::vector<QueryParameter> all;
    eachParameter(query, name, [&](QueryParameter found) {
        all.push_back(std::move(found));
        return true;
    });
    return all;
}

}  // namespace transfercore
