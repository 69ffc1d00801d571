// Connections that stay open for the browser page's next request: only for the page's own
// requests, waiting at the intake without a thread, within their idle time and request bound,
// and never when the bytes after an answer might be the rest of a body. The phone app's
// exchange stays one request per connection, byte for byte as it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <regex>
#include <string>

#include "TestSupport.hpp"
#include "transfercore/UniqueFd.hpp"

using testsupport::ServerFixture;
using transfercore::TransferServer;
using transfercore::UniqueFd;
using namespace std::chrono_literals;

namespace {

constexpr char pageHeader[] = "x-pellorin-page: 1\r\n";

void sendRaw(int fd, std::string_view data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
}

// One whole answer off `fd` (its head and as many body bytes as its Content-Length says),
// leaving whatever follows unread; "" when the server closed or went silent for 10 s first.
std::string readAnswer(int fd) {
    std::string got;
    std::size_t want = std::string::npos;
    char buffer[65536];
    while (got.size() < want) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) return {};
        const std::size_t room =
            want == std::string::npos ? 1 : std::min(sizeof buffer, want - got.size());
        const ssize_t n = ::recv(fd, buffer, room, 0);
        if (n <= 0) return {};
        got.append(buffer, static_cast<std::size_t>(n));
        const auto end = got.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
            std::smatch length;
            const std::string head = got.substr(0, end);
            want = end + 4;
            if (std::regex_search(head, length, std::regex("\r\nContent-Length: ([0-9]+)"))) {
                want += std::stoul(length[1]);
            }
        }
    }
    return got;
}

// Whether the server closed `fd` (rather than sending more) within 10 s.
bool closedByServer(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

std::string connectionOf(const std::string& answer) {
    std::smatch value;
    if (!std::regex_search(answer, value, std::regex("\r\nConnection: ([a-z-]+)\r\n"))) return {};
    return value[1];
}

struct PageServer {
    explicit PageServer(TransferServer::IntakeOptions options = {})
        : fixture(std::nullopt, true, options) {
        fixture.server->setWebPage(true);
        token = fixture.pair();
        host = "Host: 127.0.0.1:" + std::to_string(fixture.port()) + "\r\n";
    }
    // A request as the page's script sends it.
    std::string page(const std::string& method, const std::string& target,
                     const std::string& more = {}) const {
        return method + " " + target + " HTTP/1.1\r\n" + host + "x-transfer-token: " + token +
               "\r\n" + pageHeader + more + "\r\n";
    }
    std::string upload(const std::string& id, std::size_t size, std::size_t offset,
                       const std::string& body) const {
        return page("POST",
                    "/api/upload?id=" + id + "&size=" + std::to_string(size) +
                        "&offset=" + std::to_string(offset) + "&name=k.bin",
                    "Content-Length: " + std::to_string(body.size()) + "\r\n") +
               body;
    }

    ServerFixture fixture;
    std::string token;
    std::string host;
};

}  // namespace

TEST(KeepAlive, ThePageSendsRequestAfterRequestOnOneConnectionUpToItsBound) {
    TransferServer::IntakeOptions options;
    options.keepAliveRequests = 5;
    PageServer server(options);
    testsupport::writeFile(server.fixture.share / "a.txt", "abc");
    UniqueFd fd(testsupport::connectTo(server.fixture.port()));
    const std::string id(32, 'a');
    const std::string first(300000, 'x'), second(1000, 'y');

    sendRaw(fd.get(), server.page("GET", "/api/list?path="));
    const std::string listing = readAnswer(fd.get());
    EXPECT_NE(listing.find("\"a.txt\""), std::string::npos) << listing;
    EXPECT_EQ(connectionOf(listing), "keep-alive");

    // Two pieces, the second one's head right behind the first one's body in one write.
    sendRaw(fd.get(), server.upload(id, first.size() + second.size(), 0, first) +
                          server.upload(id, first.size() + second.size(), first.size(), second));
    const std::string piece = readAnswer(fd.get());
    EXPECT_NE(piece.find("{\"have\":300000}"), std::string::npos) << piece;
    EXPECT_EQ(connectionOf(piece), "keep-alive");
    const std::string last = readAnswer(fd.get());
    EXPECT_NE(last.find("\"done\":true"), std::string::npos) << last;
    EXPECT_EQ(connectionOf(last), "keep-alive");
    EXPECT_TRUE(testsupport::readFile(*server.fixture.server->uploadFolder() / "k.bin") ==
                first + second);

    // The fifth request on it is its last.
    sendRaw(fd.get(), server.page("GET", "/api/info"));
    EXPECT_EQ(connectionOf(readAnswer(fd.get())), "keep-alive");
    sendRaw(fd.get(), server.page("GET", "/api/info"));
    EXPECT_EQ(connectionOf(readAnswer(fd.get())), "close");
    EXPECT_TRUE(closedByServer(fd.get()));
}

TEST(KeepAlive, KeptConnectionsWaitWithoutAThreadAndCloseWhenIdle) {
    TransferServer::IntakeOptions options;
    options.pendingPerPeer = 1000;
    PageServer server(options);
    // A thread each would be 300.
    std::vector<UniqueFd> kept;
    for (int i = 0; i < 300; ++i) {
        kept.emplace_back(testsupport::connectTo(server.fixture.port()));
        sendRaw(kept.back().get(), server.page("GET", "/api/info"));
        ASSERT_EQ(connectionOf(readAnswer(kept.back().get())), "keep-alive") << i;
    }
    EXPECT_LT(testsupport::threadsOfThisProcess(), 64);
    for (const UniqueFd& fd : kept) {
        sendRaw(fd.get(), server.page("GET", "/api/info"));
        ASSERT_EQ(connectionOf(readAnswer(fd.get())), "keep-alive");
    }
    kept.clear();

    options.keepAliveIdle = 200ms;
    PageServer brief(options);
    UniqueFd fd(testsupport::connectTo(brief.fixture.port()));
    sendRaw(fd.get(), brief.page("GET", "/api/info"));
    const std::string answer = readAnswer(fd.get());
    EXPECT_EQ(connectionOf(answer), "keep-alive");
    EXPECT_TRUE(closedByServer(fd.get()));
}

// Only the page's script, with a paired phone's token, this computer's name as the Host and no
// foreign Origin, is offered a connection that stays; the phone app never is.
TEST(KeepAlive, EveryOtherRequestIsAnsweredAndClosedAsEver) {
    PageServer server;
    testsupport::writeFile(server.fixture.share / "a.txt", "abc");
    const std::string phone = "GET /api/list?path= HTTP/1.1\r\n" + server.host +
                              "x-transfer-token: " + server.token + "\r\n\r\n";
    const std::string withoutToken =
        "GET /api/info HTTP/1.1\r\n" + server.host + pageHeader + "\r\n";
    const std::string wrongToken = "GET /api/info HTTP/1.1\r\n" + server.host +
                                   "x-transfer-token: " + std::string(64, 'f') + "\r\n" +
                                   pageHeader + "\r\n";
    const std::string foreignHost = "GET /api/info HTTP/1.1\r\nHost: evil.example\r\n" +
                                    std::string("x-transfer-token: ") + server.token + "\r\n" +
                                    pageHeader + "\r\n";
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"the phone app", phone},
        {"no token", withoutToken},
        {"an unknown token", wrongToken},
        {"a foreign host", foreignHost},
        {"a foreign origin", server.page("GET", "/api/info", "Origin: http://evil.example\r\n")},
        {"a download", server.page("GET", "/api/file?path=a.txt")},
        {"one that asks to close",
         server.page("GET", "/api/info", "Connection: keep-alive, Close\r\n")},
        {"an HTTP/1.0 one",
         std::regex_replace(server.page("GET", "/api/info"), std::regex("HTTP/1\\.1"), "HTTP/1.0")},
        // Its answer has a body all the same, which a client would take for the next answer.
        {"a HEAD", server.page("HEAD", "/api/info")},
    };
    for (const auto& [what, request] : cases) {
        UniqueFd fd(testsupport::connectTo(server.fixture.port()));
        sendRaw(fd.get(), request);
        const std::string answer = readAnswer(fd.get());
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << what << "\n" << answer;
        EXPECT_EQ(connectionOf(answer), "close") << what;
        EXPECT_TRUE(closedByServer(fd.get())) << what;
    }

    // With the page off, the page's own requests are the phone's.
    server.fixture.server->setWebPage(false);
    UniqueFd fd(testsupport::connectTo(server.fixture.port()));
    sendRaw(fd.get(), server.page("GET", "/api/info"));
    EXPECT_EQ(connectionOf(readAnswer(fd.get())), "close");
    EXPECT_TRUE(closedByServer(fd.get()));
}

// A body the answer did not read may hold anything, a request head among it: the connection
// ends there, and what follows is never taken for a request.
TEST(KeepAlive, ABodyLeftUnreadEndsTheConnection) {
    PageServer server;
    const std::string smuggled = "GET /api/info HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
    const struct {
        const char* what;
        std::string head;
        bool bodyFirst;  // sent with the head, or only after the answer
    } cases[] = {
        {"a ticket, which takes no body", server.page("POST", "/api/ticket?path=", length), true},
        {"a piece refused before its body",
         server.page("POST", "/api/upload?id=" + std::string(32, 'b') + "&size=40&offset=7&name=x",
                     length + "Expect: 100-continue\r\n"),
         false},
    };
    for (const auto& [what, head, bodyFirst] : cases) {
        UniqueFd fd(testsupport::connectTo(server.fixture.port()));
        sendRaw(fd.get(), bodyFirst ? head + smuggled : head);
        const std::string answer = readAnswer(fd.get());
        ASSERT_FALSE(answer.empty()) << what;
        EXPECT_EQ(connectionOf(answer), "close") << what << "\n" << answer;
        if (!bodyFirst) sendRaw(fd.get(), smuggled);
        EXPECT_TRUE(closedByServer(fd.get())) << what;
    }
}

// The phone's answers are the bytes they were before kept connections existed.
TEST(KeepAlive, ThePhonesAnswersAreByteForByteAsBefore) {
    ServerFixture fixture(std::nullopt, true);
    const std::string token = fixture.pair();
    const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"GET /nowhere HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\n" + json +
             "Content-Length: 21\r\nConnection: close\r\n\r\n{\"error\":\"Not found\"}"},
        {"GET /api/list?path= HTTP/1.1\r\n" + std::string(pageHeader) + "\r\n",
         "HTTP/1.1 401 Unauthorized\r\n" + json +
             "Content-Length: 36\r\nConnection: close\r\n\r\n{\"error\":\"Not paired with this "
             "Mac\"}"},
        {"GET /api/upload?id=" + std::string(32, 'c') +
             "&size=5 HTTP/1.1\r\nx-transfer-token: " + token + "\r\n" + pageHeader + "\r\n",
         "HTTP/1.1 200 OK\r\n" + json +
             "Content-Length: 10\r\nConnection: close\r\n\r\n{\"have\":0}"},
    };
    for (const auto& [request, answer] : cases) {
        EXPECT_EQ(testsupport::exchange(fixture.port(), request), answer) << request;
    }
}
