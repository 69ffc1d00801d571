/*
 * Checks the server from outside, over real connections: which answer a request gets and which
 * rule applies first, then how the server starts, stops and takes a change of its event handler
 * under load. Plain requests go through request(), while tests about exact bytes, split sends or
 * connections closed without an answer work on the socket themselves. Reading such a socket to its
 * end works because the server closes the connection after its answer. The tests of failed starts
 * create servers by hand, since the fixture's server is already running.
 */
#include "transfercore/TransferServer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "TestSupport.hpp"
#include "transfercore/UniqueFd.hpp"

using testsupport::exchange;
using testsupport::request;
using testsupport::ServerFixture;
using testsupport::TempDir;
using transfercore::ServerError;
using transfercore::TokenStore;
using transfercore::TransferServer;
using transfercore::UniqueFd;

namespace {

// Counts the entries of /proc/self/fd, so it needs Linux. The descriptor that the iterator itself
// holds is counted too, but equally in every call, so two counts can be compared.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise SIGPIPE
// and end the whole test process.
void sendRaw(int fd, std::string_view data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
}

// Blocks until the server closes its side. An error ends the loop just as an orderly close does,
// and what had arrived by then is returned.
std::string readToEnd(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
    return out;
}

}  // namespace

// BREW is no HTTP method, yet it gets the same answer as GET.
TEST(Router, InfoAnswersAnyMethodWithoutToken) {
    ServerFixture fixture;
    for (const char* method : {"GET", "POST", "DELETE", "BREW"}) {
        const auto answer = request(fixture.port(), method, "/api/info?x=1");
        ASSERT_EQ(answer.status, 200) << method;
        const auto json = answer.json();
        // The count catches a field that is added, which the checks by name would let through.
        EXPECT_EQ(json.size(), 6u);
        EXPECT_EQ(json["app"], "Pellorin");
        EXPECT_EQ(json["protocol"], 2);
        EXPECT_EQ(json["name"], fixture.server->macName());
        EXPECT_EQ(json["root"], fixture.share.path().filename().string());
        EXPECT_EQ(json["uploads"], false);
        EXPECT_EQ(json["uploadFolder"], "");
        EXPECT_EQ(answer.headers.at("connection"), "close");
        EXPECT_EQ(answer.headers.at("content-type"), "application/json; charset=utf-8");
    }
    // The folder is kept in normalized form: x/../Inbox under the shared folder comes back as
    // Inbox.
    fixture.server->setUploadFolder(fixture.share / "x" / ".." / "Inbox");
    const auto json = request(fixture.port(), "GET", "/api/info").json();
    EXPECT_EQ(json["uploads"], true);
    EXPECT_EQ(json["uploadFolder"], "Inbox");
    EXPECT_EQ(*fixture.server->uploadFolder(), fixture.share / "Inbox");
    // Each change of the folder shows in the next answer, back and forth.
    for (const char* folder : {"", "Other", "Inbox", ""}) {
        // The empty name stands for no folder at all and is passed as nullopt, which turns uploads
        // off.
        fixture.server->setUploadFolder(*folder ? std::optional(fixture.share / folder)
                                                : std::nullopt);
        const auto now = request(fixture.port(), "GET", "/api/info").json();
        EXPECT_EQ(now["uploads"], *folder != '\0') << folder;
        EXPECT_EQ(now["uploadFolder"], folder);
    }
}

// None of these requests carries a token, so a 405 instead of a 401 proves that the method was
// checked first. A 401 here means that the path and the method were both accepted.
TEST(Router, MethodRulesComeBeforeTheTokenGate) {
    ServerFixture fixture;
    // Paths have to match exactly, in case and without a trailing slash, while methods match in
    // either case: "get" on the list gets as far as the token check.
    const struct {
        const char* method;
        const char* target;
        int status;
        const char* error;
    } cases[] = {
        {"GET", "/api/info/", 404, "Not found"},
        {"GET", "/API/INFO", 404, "Not found"},
        {"GET", "/", 404, "Not found"},
        {"GET", "/api/nothing", 404, "Not found"},
        {"GET", "/api/list%2F", 404, "Not found"},
        {"POST", "/api/list", 405, "Use GET"},
        {"PUT", "/api/tree", 405, "Use GET"},
        {"HEAD", "/api/file?path=a", 405, "Use GET"},
        {"GET", "/api/pair", 405, "Use POST"},
        {"get", "/api/list", 401, "Not paired with this Mac"},
        {"post", "/api/pair", 403, "Wrong pairing code"},  // lower case reaches pairing
        {"DELETE", "/api/upload", 405, "Use GET or POST"},
        {"GET", "/api/upload", 401, "Not paired with this Mac"},
    };
    for (const auto& c : cases) {
        const auto answer = request(fixture.port(), c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(answer.json(), nlohmann::json({{"error", c.error}}))
            << c.method << " " << c.target;
    }
}

TEST(Router, TokenGate) {
    ServerFixture fixture;
    const std::string token = fixture.pair();
    ASSERT_EQ(token.size(), 64u);
    std::string upper = token;
    // The detour through unsigned char is needed because toupper is undefined for negative values,
    // which a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The token has to match as exact text: one character short, one too many or the wrong case is
    // refused, and so is the right token under another header name.
    const std::vector<std::map<std::string, std::string>> refused = {
        {},
        {{"X-Transfer-Token", ""}},
        {{"X-Transfer-Token", token.substr(0, 63)}},
        {{"X-Transfer-Token", token + "0"}},
        {{"X-Transfer-Token", upper}},
        {{"X-Transfer-Token", std::string(64, '0')}},
        {{"Transfer-Token", token}},
    };
    // The file endpoint asks for an x that this test never creates, so the last check can only
    // demand something other than 401, not success.
    for (const char* endpoint : {"/api/list", "/api/tree", "/api/file?path=x"}) {
        for (const auto& headers : refused) {
            const auto answer = request(fixture.port(), "GET", endpoint, headers);
            EXPECT_EQ(answer.status, 401) << endpoint;
            EXPECT_EQ(answer.json(), nlohmann::json({{"error", "Not paired with this Mac"}}));
        }
        // Header names are matched without regard to case; a known token passes the gate.
        EXPECT_NE(request(fixture.port(), "GET", endpoint, {{"x-TRANSFER-token", token}}).status,
                  401);
    }
}

TEST(Router, TheJsonRefusalIsExactlyTheseBytes) {
    ServerFixture fixture;
    // Compared as raw bytes, because a parsed answer would hide the order and spelling of the
    // headers. The length of 36 is the 24 characters of the message, its two quotes and 10 for the
    // rest of the object.
    EXPECT_EQ(exchange(fixture.port(), "GET /api/list HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 401 Unauthorized\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 36\r\n"
              "Connection: close\r\n\r\n"
              "{\"error\":\"Not paired with this Mac\"}");
}

TEST(Router, UnparseableRequestsAreClosedWithoutAnAnswer) {
    ServerFixture fixture;
    // Taken once the fixture is up, so that the server's own descriptors are already in the count.
    const std::size_t before = openDescriptors();
    std::string longHeader = "GET /api/info HTTP/1.1\r\n";
    while (longHeader.size() < 20000) longHeader += "X-Filler: 0123456789abcdef\r\n";
    // The third request has bare line feeds and so never contains the \r\n\r\n that ends a head.
    // The long one has no blank line either, and runs past 20000 bytes.
    for (const std::string& wire :
         {std::string("GET\r\n\r\n"), std::string("\r\n\r\n"),
          std::string("GET /api/info HTTP/1.1\nHost: x\n\n"), longHeader}) {
        const int fd = testsupport::connectTo(fixture.port());
        ASSERT_GE(fd, 0);
        // Closes the test's own end after each round, without which the final count of descriptors
        // could not match.
        UniqueFd connection(fd);
        ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // Only the sending half was shut down, so an answer could still arrive here, and an empty
        // text means that none was sent.
        EXPECT_EQ(readToEnd(fd), "") << wire.substr(0, 40);
    }
    // The server still answers, and kept no descriptor of those connections.
    EXPECT_EQ(request(fixture.port(), "GET", "/api/info").status, 200);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(Router, FindsATerminatorSplitAcrossTwoSends) {
    ServerFixture fixture;
    UniqueFd connection(testsupport::connectTo(fixture.port()));
    sendRaw(connection.get(), "GET /api/info HTTP/1.1\r\nHost: x\r\n\r");
    // The pause makes it likely that the two parts arrive in separate reads. The cut falls inside
    // the terminator, after \r\n\r, so a search through the newly arrived bytes alone would miss
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sendRaw(connection.get(), "\n");
    EXPECT_EQ(testsupport::parseResponse(readToEnd(connection.get())).status, 200);
}

TEST(Lifecycle, StartFailures) {
    TempDir dir;
    auto store = std::make_shared<TokenStore>(dir / "state");

    // A root that is a file, or missing, is refused with the path exactly as passed.
    testsupport::writeFile(dir / "file.txt", "x");
    // The first path takes a detour through "sub" and "..", and the message has to show it that
    // way, not shortened. The refusal comes from create() already, before any start.
    for (const auto& root : {dir / "sub" / ".." / "file.txt", dir / "missing"}) {
        try {
            TransferServer::create(root, 0, store);
            ADD_FAILURE() << "no error for " << root;
        } catch (const ServerError& error) {
            EXPECT_EQ(error.description(), root.string() + " isn't a folder.");
        }
    }

    // A port some other socket listens on.
    UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the system picks a free one at bind, and getsockname then writes it
    // back into this same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other.get(), 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(other.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t busy = ntohs(address.sin_port);

    // Creating a server on a taken port succeeds; the port is claimed, and the error thrown, only
    // in start().
    auto server = TransferServer::create(dir.path(), busy, store);
    try {
        server->start();
        ADD_FAILURE() << "started on a busy port";
    } catch (const ServerError& error) {
        EXPECT_TRUE(std::holds_alternative<ServerError::PortInUse>(error.value()));
        EXPECT_EQ(error.description(), "Port " + std::to_string(busy) +
                                           " is already in use. Is Pellorin already running?");
    }
    EXPECT_FALSE(server->isRunning());
    server.reset();  // discarded without stop()
}

TEST(Lifecycle, StopIsHarmlessAndLetsRunningRequestsFinish) {
    TempDir dir;
    auto store = std::make_shared<TokenStore>(dir / "state");
    auto never = TransferServer::create(dir.path(), 0, store);
    never->stop();
    never->stop();
    EXPECT_FALSE(never->isRunning());

    ServerFixture fixture;
    const std::uint16_t port = fixture.port();
    EXPECT_NE(port, 0);
    // port() goes on giving the 0 that was asked for, while the fixture's port() gives the one
    // really in use.
    EXPECT_EQ(fixture.server->port(), 0);
    EXPECT_TRUE(fixture.server->isRunning());

    // A request already accepted when stop() is called still gets its answer.
    UniqueFd inFlight(testsupport::connectTo(port));
    // The blank line is held back, so the request is still unfinished when stop() is called.
    sendRaw(inFlight.get(), "GET /api/info HTTP/1.1\r\n");
    // Gives the server time to accept the connection; one still waiting in the queue would not be
    // the case tested here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fixture.server->stop();
    EXPECT_FALSE(fixture.server->isRunning());
    sendRaw(inFlight.get(), "\r\n");
    EXPECT_EQ(testsupport::parseResponse(readToEnd(inFlight.get())).status, 200);

    // Nothing listens any more, and a second stop does nothing.
    EXPECT_LT(testsupport::connectTo(port), 0);
    fixture.server->stop();
}

TEST(Lifecycle, EventHandlerCanBeReplacedWhileEventsAreRaised) {
    ServerFixture fixture;
    std::atomic<bool> done = false;
    std::atomic<int> seen = 0;
    std::thread flipper([&] {
        while (!done) {
            // The counter only gives the handler something to do. Its value isn't checked, since
            // how many events meet a handler depends on timing.
            fixture.server->setOnEvent([&seen](const transfercore::ServerEvent&) { ++seen; });
            // Each round ends without a handler, so none is left when the loop stops, which the
            // last check of the test relies on. It also matters because the handler refers to a
            // local that is destroyed before the fixture.
            fixture.server->setOnEvent(nullptr);
        }
    });
    std::vector<std::thread> phones;
    for (int i = 0; i < 8; ++i) {
        phones.emplace_back([&] {
            // Eight threads with three wrong codes each make 24 pairing attempts, there to raise
            // events while the handler keeps changing.
            for (int k = 0; k < 3; ++k) request(fixture.port(), "POST", "/api/pair?code=x");
        });
    }
    // The phones are joined before the flag is set, so the swapping goes on until the last request
    // has its answer.
    for (auto& t : phones) t.join();
    done = true;
    flipper.join();
    EXPECT_FALSE(fixture.server->onEvent());
}
