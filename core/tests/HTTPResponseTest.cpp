#include "transfercore/HTTPResponse.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
