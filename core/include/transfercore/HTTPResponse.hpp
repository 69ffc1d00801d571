// Public. The three ways every endpoint answers the phone. Every answer carries
// "Connection: close": the server serves one request per connection, but for requests of its
// own browser page, which it may offer to keep the connection open for.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace transfercore {

namespace HTTPResponse {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The reason phrase for a status; any status not in the server's table reads
// "Internal Server Error".
std::string_view reason(int status);

// The status line and header block, ending with the blank line. Adds "Connection: close"
// ("keep-alive" where the request being answered was offered that, and only with a
// Content-Length, which is the caller's to pass).
std::string head(int status, const Headers& headers);

// Writes every byte of `data`. False when the peer went away or a write failed (EINTR is
// retried); never raises SIGPIPE. `moreToCome` says more follows at once (an answer's body
// after its head), so the kernel may put both in one packet where it can be told so.
bool sendAll(int socket, std::string_view data, bool moreToCome = false);

// Serializes `object` compactly (UTF-8, "/" unescaped, invalid UTF-8 replaced) and sends it
// with its head in one write. Never fails towards the caller; a failed write is ignored.
void json(int socket, int status, const nlohmann::json& object);

// The same with `extra` headers after the two that every JSON answer carries.
void json(int socket, int status, const nlohmann::json& object, const Headers& extra);

// Sends `body`, already serialized JSON, with the head json() gives it (and `extra`).
void jsonText(int socket, int status, std::string_view body, const Headers& extra = {});

// The same for a body that was built in pieces (in their order), without joining them first.
void jsonPieces(int socket, int status, const std::vector<std::string_view>& body,
                const Headers& extra = {});

// The same for a body whose pieces are its own: each is freed as soon as it has all gone to the
// socket, and `freed` told how many bytes it held, so that an answer a phone reads slowly holds
// less and less. False when the peer went away or a write failed (or timed out).
bool jsonOwnedPieces(int socket, int status, std::vector<std::string>& body,
                     const std::function<void(std::size_t)>& freed, const Headers& extra = {});

// Sends {"error": text} as json() would, written straight rather than through a document: it
// is how an answer fails when memory ran out, and a document needs memory even to be freed.
void error(int socket, int status, std::string_view text, const Headers& extra = {});

// The body that json() would send for `object`.
std::string serialize(const nlohmann::json& object);

}  // namespace HTTPResponse

}  // namespace transfercore
