#include "transfercore/HTTPResponse.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "transfercore/UniqueFd.hpp"

namespace HTTPResponse = transfercore::HTTPResponse;
using transfercore::UniqueFd;

namespace {
std::string answerOf(int status, const nlohmann::json& object) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd server(fds[0]), client(fds[1]);
    HTTPResponse::json(server.get(), status, object);
    server.reset();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(client.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
}
}  // namespace

TEST(HTTPResponse, HeadAndReasons) {
    EXPECT_EQ(HTTPResponse::head(404, {}), "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HTTPResponse::head(206, {{"A", "1"}, {"B", "2"}}),
              "HTTP/1.1 206 Partial Content\r\nA: 1\r\nB: 2\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HTTPResponse::reason(500), "Internal Server Error");
    EXPECT_EQ(HTTPResponse::reason(418), "Internal Server Error");
    EXPECT_EQ(HTTPResponse::reason(100), "Internal Server Error");
    EXPECT_EQ(HTTPResponse::reason(416), "Range Not Satisfiable");
    EXPECT_EQ(HTTPResponse::reason(507), "Insufficient Storage");
    // The thumbnails' own refusals.
    EXPECT_EQ(HTTPResponse::reason(415), "Unsupported Media Type");
    EXPECT_EQ(HTTPResponse::reason(422), "Unprocessable Content");
}

TEST(HTTPResponse, JsonAnswerBytes) {
    EXPECT_EQ(answerOf(401, {{"error", "Not paired with this Mac"}}),
              "HTTP/1.1 401 Unauthorized\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 36\r\n"
              "Connection: close\r\n\r\n"
              "{\"error\":\"Not paired with this Mac\"}");
}

TEST(HTTPResponse, SerializeIsCompactKeepsSlashesAndRepairsUtf8) {
    EXPECT_EQ(HTTPResponse::serialize({{"path", "Photos/2019"}, {"n", 2}, {"b", true}}),
              R"({"b":true,"n":2,"path":"Photos/2019"})");
    // One bad name must not cost the rest of the answer.
    const std::string body =
        HTTPResponse::serialize({{"entries", {{{"name", "ok.txt"}}, {{"name", "bad\xff.txt"}}}}});
    EXPECT_EQ(body, "{\"entries\":[{\"name\":\"ok.txt\"},{\"name\":\"bad\xEF\xBF\xBD.txt\"}]}");
}

TEST(HTTPResponse, SendAll) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd server(fds[0]), client(fds[1]);
    EXPECT_TRUE(HTTPResponse::sendAll(server.get(), ""));
    client.reset();
    // The peer is gone: a failed send, not a SIGPIPE that would end the test process.
    EXPECT_FALSE(HTTPResponse::sendAll(server.get(), "hello"));
}

namespace {
// What `send` writes on one end of a socket pair, read from the other end (by a thread of its
// own, so that an answer bigger than the pair's buffers does not stall the writer).
template <typename Send>
std::string sentBy(const Send& send) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd server(fds[0]), client(fds[1]);
    std::string out;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(client.get(), buffer, sizeof buffer)) > 0;)
            out.append(buffer, n);
    });
    send(server.get());
    server.reset();
    reader.join();
    return out;
}
}  // namespace

// The answers written without a document read exactly as the document's would.
TEST(HTTPResponse, ErrorsAndOwnedPiecesReadAsTheDocumentWould) {
    for (const char* text : {"Not found", "a \"quoted\" \\ and \x01 control", "bad\xff byte"}) {
        EXPECT_EQ(sentBy([&](int fd) {
                      HTTPResponse::error(fd, 503, text, {{"Retry-After", "1"}});
                  }),
                  sentBy([&](int fd) {
                      HTTPResponse::json(fd, 503, {{"error", text}}, {{"Retry-After", "1"}});
                  }))
            << text;
    }
    EXPECT_EQ(HTTPResponse::reason(503), "Service Unavailable");

    // Pieces of every size (empty ones too, and more pieces than one write takes) come out in
    // order, each freed once it has gone.
    std::vector<std::string> pieces;
    std::string joined;
    for (int i = 0; i < 3000; ++i) {
        pieces.push_back(std::string(static_cast<std::size_t>(i % 7 == 0 ? 0 : (i * 37) % 5000),
                                     static_cast<char>('a' + i % 26)));
        joined += pieces.back();
    }
    std::size_t capacity = 0;
    for (const std::string& piece : pieces) capacity += piece.capacity();
    std::size_t freed = 0;
    bool whole = false;
    const std::string owned = sentBy([&](int fd) {
        whole = HTTPResponse::jsonOwnedPieces(fd, 200, pieces,
                                              [&](std::size_t bytes) { freed += bytes; });
    });
    EXPECT_TRUE(whole);
    EXPECT_EQ(owned, sentBy([&](int fd) { HTTPResponse::jsonText(fd, 200, joined); }));
    EXPECT_EQ(freed, capacity);
    for (const std::string& piece : pieces) EXPECT_EQ(piece.capacity(), std::string().capacity());

    // A phone that has gone ends the sending, with failure.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd server(fds[0]);
    ::close(fds[1]);
    std::vector<std::string> unread = {std::string(1 << 20, 'x')};
    EXPECT_FALSE(HTTPResponse::jsonOwnedPieces(server.get(), 200, unread, {}));
}
