// Public. One HTTP/1.1 request as the phone sends it, and the reader that takes it off a socket.
// The reader is deliberately small: a bounded header block, no chunked bodies, no decoding of the
// request target. Query parameters are decoded on demand, bodies are read on demand.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transfercore {

// The outcome of looking up one query parameter: callers decide what "absent" and
// "undecodable" mean for them.
struct QueryParameter {
    enum class Kind { absent, undecodable, present };
    Kind kind = Kind::absent;
    std::string value;  // the decoded value when `kind` is present, else empty

    bool isPresent() const { return kind == Kind::present; }
    // The decoded value, or `fallback` when the parameter is absent or undecodable.
    std::string valueOr(std::string fallback) const {
        return isPresent() ? value : std::move(fallback);
    }
};

struct HTTPRequest {
    // Largest single receive while reading the header block.
    static constexpr std::size_t headerReadSize = 4096;
    // No further receive is made once this many bytes arrived without a complete header block.
    static constexpr std::size_t headerLimit = 16384;
    // Largest single receive while reading a body.
    static constexpr std::size_t bodyReadSize = 65536;

    std::string method;                          // upper-cased
    std::string path;                            // target before the first "?", not decoded
    std::string query;                           // target after the first "?", not decoded
    std::string version;                         // the request line's third word, if any
    std::map<std::string, std::string> headers;  // names lower-cased and trimmed, values trimmed
    std::string leftover;                        // body bytes that arrived with the header block
    bool lengthsDisagree = false;  // "content-length" came more than once, with other values

    // Reads and parses one request from a connected socket. Gives nothing when the peer closes,
    // a receive fails or times out, no header end arrives within the limit, or the request line
    // has fewer than two words.
    static std::optional<HTTPRequest> read(int socket);

    // Parses a complete header block (everything before CR LF CR LF) and the bytes after it.
    // Gives nothing for a request line of fewer than two words. Exposed for tests and fuzzing.
    static std::optional<HTTPRequest> parse(std::string_view headerBlock, std::string_view rest);

    // The value of a header by its lower-case name, or nothing.
    std::optional<std::string> header(const std::string& lowerName) const;

    // The declared body length from "content-length": an optional sign and decimal digits,
    // within 64 bits. Negative values are given unchanged; anything else unparsable is nothing.
    std::optional<std::int64_t> contentLength() const;

    // Why the body's extent is ambiguous, so that no body may be taken at all: lengths that
    // disagree, or a length beside a transfer coding (which this reader never decodes).
    // Nothing when the framing is sound.
    std::optional<std::string_view> framingFault() const;

    // Exactly `length` body bytes: first from `leftover`, then received in pieces of at most
    // bodyReadSize. Nothing when the peer stops sending first. `length` must not be negative.
    std::optional<std::string> readBody(int socket, std::int64_t length) const;

    // Like readBody, but into caller-owned memory of at least `length` bytes (for large pieces
    // that should land in an aligned buffer). Gives false when the peer stops sending first.
    bool readBodyInto(int socket, char* destination, std::int64_t length) const;

    // Looks up a query parameter by its decoded name; the first match wins. "+" becomes a
    // space before percent-decoding; an escape that is malformed or yields invalid UTF-8 makes
    // the value undecodable (and a key that fails to decode is skipped).
    QueryParameter parameter(std::string_view name) const;

    // Every occurrence of a query parameter, in the order of the query, decoded as parameter()
    // decodes one.
    std::vector<QueryParameter> parameters(std::string_view name) const;
};

}  // namespace transfercore
