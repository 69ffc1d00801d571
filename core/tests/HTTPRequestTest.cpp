/*
 * Checks how HTTPRequest turns bytes into a request. The parsing cases hand text straight to
 * parse, or set the query or a header on an empty request and ask for one parameter or the content
 * length. The reading cases run read and readBody on one end of a local socket pair while the
 * test, often from a second thread, writes to the other. They cover split, endless and cut-off
 * input, and the bytes past the header that are kept in leftover, where readBody looks first.
 */
#include "transfercore/HTTPRequest.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "transfercore/UniqueFd.hpp"

using transfercore::HTTPRequest;
using transfercore::QueryParameter;
using transfercore::UniqueFd;

namespace {

struct SocketPair {
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            server.reset(fds[0]);
            client.reset(fds[1]);
        }
        // A receive that nothing will satisfy fails after 5 seconds instead of hanging the test
        // run.
        timeval timeout{5, 0};
        ::setsockopt(server.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    void send(std::string_view data) {
        ASSERT_EQ(::write(client.get(), data.data(), data.size()), ssize_t(data.size()));
    }
    UniqueFd server, client;
};

// Hands parse the head without its blank line, and whatever follows as the leftover; wire must
// contain a blank line. A failed parse is recorded and an empty request returned, so the caller's
// checks still run.
HTTPRequest parsed(std::string_view wire) {
    const auto end = wire.find("\r\n\r\n");
    auto request = HTTPRequest::parse(wire.substr(0, end), wire.substr(end + 4));
    EXPECT_TRUE(request.has_value()) << wire;
    return request.value_or(HTTPRequest{});
}

}  // namespace

TEST(HTTPRequest, ParsesRequestLineAndHeaders) {
    const HTTPRequest simple = parsed("GET /api/info HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(simple.method, "GET");
    EXPECT_EQ(simple.path, "/api/info");
    EXPECT_EQ(simple.query, "");
    EXPECT_EQ(simple.headers, (std::map<std::string, std::string>{{"host", "x"}}));
    EXPECT_EQ(simple.leftover, "");

    const HTTPRequest spaced = parsed("get  /a?b=1&c HTTP/1.1\r\n\r\n");
    EXPECT_EQ(spaced.method, "GET");
    EXPECT_EQ(spaced.path, "/a");
    EXPECT_EQ(spaced.query, "b=1&c");

    // Seven header lines leave five entries: the two Range lines share one key, and the line
    // without a colon is dropped. A line with nothing before its colon is kept under the empty
    // name.
    const HTTPRequest headers = parsed(
        "POST /x?a?b HTTP/1.1\r\nX-Transfer-Token:   abc  \r\nRange: bytes=1-\r\n"
        "range: bytes=2-\r\nno colon here\r\n: empty\r\nEmpty:\r\n\xff: v\r\n\r\nBODY");
    EXPECT_EQ(headers.query, "a?b");
    EXPECT_EQ(headers.headers.at("x-transfer-token"), "abc");
    EXPECT_EQ(headers.headers.at("range"), "bytes=2-");  // the later line wins
    EXPECT_EQ(headers.headers.at(""), "empty");
    EXPECT_EQ(headers.headers.at("empty"), "");
    EXPECT_EQ(headers.headers.at("\xEF\xBF\xBD"), "v");  // invalid UTF-8 repaired, not refused
    EXPECT_EQ(headers.headers.size(), 5u);
    EXPECT_EQ(headers.leftover, "BODY");
}

TEST(HTTPRequest, RefusesRequestLinesOfFewerThanTwoWords) {
    // Only spaces separate words, so the line with a tab counts as one word, and spaces at the
    // ends add none.
    for (const std::string_view line : {"GET", "", "   ", "GET\t/x", " GET "}) {
        EXPECT_FALSE(HTTPRequest::parse(line, "").has_value()) << line;
    }
}

TEST(HTTPRequest, ParameterOutcomes) {
    using Kind = QueryParameter::Kind;
    // Decoding must give valid UTF-8: %c3%a9 does, a lone %C3 does not, and unlike in a header it
    // is not repaired. The first = splits name from value, and names are compared after decoding,
    // with case.
    const struct {
        std::string query;
        Kind kind;
        std::string value;
    } cases[] = {
        {"path=a%2Fb", Kind::present, "a/b"},
        {"path=a+b", Kind::present, "a b"},
        {"path=a%2Bb", Kind::present, "a+b"},
        {"path=a=b", Kind::present, "a=b"},
        {"path", Kind::present, ""},
        {"&&path=x&path=y", Kind::present, "x"},
        {"p%61th=x", Kind::present, "x"},
        {"path=%c3%a9", Kind::present, "\xC3\xA9"},
        {"path=%zz", Kind::undecodable, ""},
        {"path=%C3", Kind::undecodable, ""},
        {"path=%2", Kind::undecodable, ""},
        {"path=%", Kind::undecodable, ""},
        {"%zz=1&path=ok", Kind::present, "ok"},  // a key that does not decode is skipped
        {"x=1", Kind::absent, ""},
        {"Path=x", Kind::absent, ""},
        {"", Kind::absent, ""},
    };
    for (const auto& c : cases) {
        HTTPRequest request;
        request.query = c.query;
        const QueryParameter p = request.parameter("path");
        EXPECT_EQ(p.kind, c.kind) << c.query;
        EXPECT_EQ(p.value, c.value) << c.query;
    }
}

// Surrounding spaces and one sign are accepted, and the number must fit 64 signed bits:
// 9223372036854775807 is read, one more gives nothing. Negative values come back as they are, so a
// caller has to check for them.
TEST(HTTPRequest, ContentLength) {
    const std::pair<std::optional<std::string>, std::optional<std::int64_t>> cases[] = {
        {"12", 12},
        {"-5", -5},
        {"+7", 7},
        {" 42 ", 42},
        {"12abc", {}},
        {"", {}},
        {std::nullopt, {}},
        {"+", {}},
        {"1 2", {}},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", {}},
        {"-9223372036854775808", INT64_MIN},
        {"0x10", {}},
    };
    for (const auto& [header, expected] : cases) {
        HTTPRequest request;
        if (header) request.headers["content-length"] = *header;
        EXPECT_EQ(request.contentLength(), expected) << header.value_or("(none)");
    }
}

TEST(HTTPRequest, ReadsARequestSplitAtEveryByte) {
    const std::string wire = "POST /api/pair?code=1 HTTP/1.1\r\nHost: a\r\n\r\nxy";
    for (std::size_t cut = 1; cut < wire.size(); ++cut) {
        SocketPair pair;
        std::thread writer([&] {
            pair.send(wire.substr(0, cut));
            // The pause makes it likely that the first part is received by itself, so that some
            // cuts split the blank line between two receives.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pair.send(wire.substr(cut));
        });
        const auto request = HTTPRequest::read(pair.server.get());
        // Joined before the ASSERT, which may return from the test: destroying a thread that is
        // still joinable ends the process.
        writer.join();
        ASSERT_TRUE(request.has_value()) << cut;
        EXPECT_EQ(request->path, "/api/pair");
        EXPECT_EQ(request->headers.at("host"), "a");
        // The body may arrive with the header or not: readBody fills in what is missing.
        EXPECT_EQ(request->readBody(pair.server.get(), 2), "xy") << cut;
    }
}

TEST(HTTPRequest, GivesNothingForHeadersThatNeverEnd) {
    {  // bare LF lines: never a terminator; the peer's close ends the wait
        SocketPair pair;
        pair.send("GET /api/info HTTP/1.1\nHost: x\n\n");
        ::shutdown(pair.client.get(), SHUT_WR);
        EXPECT_FALSE(HTTPRequest::read(pair.server.get()).has_value());
    }
    {  // 20000 bytes of header lines without a blank line: the limit ends it
        SocketPair pair;
        std::string header = "GET / HTTP/1.1\r\n";
        while (header.size() < 20000) header += "X-Filler: 0123456789\r\n";
        std::thread writer([&] { pair.send(header); });
        EXPECT_FALSE(HTTPRequest::read(pair.server.get()).has_value());
        pair.client.reset();
        writer.join();
    }
    {  // a terminator inside the receive that passes the limit is still accepted
        SocketPair pair;
        std::string header = "GET / HTTP/1.1\r\n";
        while (header.size() < 16384 - 20) header += "X\r\n";
        // The header comes to 16 + 5450 * 3 + 8 = 16374 bytes. The first send carries 12288 of
        // them and the second the last 4086, with the blank line at its very end.
        header += "Y: 1\r\n\r\n";
        pair.send(header.substr(0, 12288));
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pair.send(header.substr(12288));
        });
        const auto request = HTTPRequest::read(pair.server.get());
        writer.join();
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->headers.at("y"), "1");
    }
}

TEST(HTTPRequest, ReadBodyUsesLeftoverFirstAndFailsOnEarlyClose) {
    SocketPair pair;
    HTTPRequest request;
    request.leftover = "abcdef";
    // Enough in leftover: no receive at all (nothing was sent, so a receive would block).
    EXPECT_EQ(request.readBody(pair.server.get(), 6), "abcdef");
    // The answer starts at a again, because readBody does not use up leftover.
    EXPECT_EQ(request.readBody(pair.server.get(), 3), "abc");
    EXPECT_EQ(request.readBody(pair.server.get(), 0), "");
    // Six bytes of leftover and these two make 8 of the 10 asked for. The close then ends the
    // input, and readBody gives nothing rather than a short body.
    pair.send("gh");
    pair.client.reset();
    EXPECT_FALSE(request.readBody(pair.server.get(), 10).has_value());
}
