// The page for phones without the app: served only when switched on, with its security
// headers; download tickets; the Host and Origin defences; and the headers that let a browser
// resume a download safely.
#include "share/Validators.hpp"
#include "transfercore/UniqueFd.hpp"
#include "web/BrowserFile.hpp"
#include "web/Tickets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>

#include <regex>
#include <thread>

#include "TestSupport.hpp"

using testsupport::parseResponse;
using testsupport::request;
using testsupport::Response;
using testsupport::ServerFixture;
using testsupport::writeFile;

namespace {

// Sends a hand-built request so that Host is exactly the given text, and an empty host leaves the
// header out altogether. Each line in more must already end in CRLF, because the CRLF added after
// it is the blank line that closes the headers.
Response withHost(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::string& host, const std::string& more = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    if (!host.empty()) text += "Host: " + host + "\r\n";
    text += more + "\r\n";
    return parseResponse(testsupport::exchange(port, text));
}

// Takes a ticket as a paired phone would. The path goes into the query unescaped, so callers pass
// plain names, and a JSON answer without a ticket gives an empty string rather than an exception.
std::string ticketFor(ServerFixture& fixture, const std::string& token, const std::string& path) {
    return request(fixture.port(), "POST", "/api/ticket?path=" + path,
                   {{"x-transfer-token", token}})
        .json()
        .value("ticket", "");
}

std::string hostName() {
    // Zero-filled, and gethostname is told of one byte less, so the last byte stays a terminator
    // even where a long name is cut short.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

}  // namespace

TEST(WebPage, OffByDefaultItsPathsAreUnknown) {
    ServerFixture fixture;
    writeFile(fixture.share / "a.txt", "abc");
    const std::string token = fixture.pair();
    // These requests carry a valid token, so the 404 comes from the path and not from the token
    // gate.
    const std::pair<const char*, const char*> requests[] = {
        {"GET", "/"}, {"GET", "/web/app.js"}, {"POST", "/api/ticket?path=a.txt"}};
    for (const auto& [method, target] : requests) {
        const Response answer =
            request(fixture.port(), method, target, {{"x-transfer-token", token}});
        EXPECT_EQ(answer.status, 404) << target;
        EXPECT_EQ(answer.body, R"({"error":"Not found"})") << target;
    }
    // A ticket means nothing then: the token gate answers as ever.
    EXPECT_EQ(request(fixture.port(), "GET", "/api/file?path=a.txt&ticket=0").status, 401);
}

TEST(WebPage, ThePageAndItsVersionedFilesCarryTheirSecurityHeaders) {
    ServerFixture fixture;
    fixture.server->setWebPage(true);
    const Response page = request(fixture.port(), "GET", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.headers.at("content-security-policy"),
              "default-src 'self'; img-src 'self' blob:");
    EXPECT_EQ(page.headers.at("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.headers.at("referrer-policy"), "no-referrer");
    EXPECT_EQ(page.headers.at("cache-control"), "no-cache");
    // The policy above allows scripts and styles from the page's own origin and blocks inline
    // ones. An inline script or style attribute would be ignored by the browser, so the page must
    // hold neither.
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    EXPECT_EQ(page.body.find("style="), std::string::npos);

    // Group 1 is the path to fetch and group 2 the extension, which decides the expected content
    // type below.
    const std::regex linked(R"re((?:src|href)="(/web/app-[0-9a-f]+\.(js|css))")re");
    int found = 0;
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), linked), end; it != end;
         ++it, ++found) {
        const Response file = request(fixture.port(), "GET", (*it)[1].str());
        EXPECT_EQ(file.status, 200) << (*it)[1];
        EXPECT_EQ(file.headers.at("content-type"),
                  (*it)[2] == "js" ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8");
        // A year of caching suits these files because their names carry a hex version, while the
        // page that links to them is no-cache and so is checked again on each visit.
        EXPECT_EQ(file.headers.at("cache-control"), "max-age=31536000, immutable");
        EXPECT_EQ(file.headers.at("x-content-type-options"), "nosniff");
    }
    // Without this count, a page whose links no longer fit the pattern would run the loop zero
    // times and pass.
    EXPECT_EQ(found, 2);
    for (const char* unknown : {"/web/app.js", "/web/", "/index.html", "/api/nothing"}) {
        EXPECT_EQ(request(fixture.port(), "GET", unknown).status, 404) << unknown;
    }
    EXPECT_EQ(request(fixture.port(), "POST", "/").status, 405);
}

// A page from another site can reach this machine if that site's name resolves here, but the
// browser then still sends the foreign name in Host. That is why the address alone is not enough
// and the name is compared too.
TEST(WebPage, AForeignHostIsRefusedForThePageTicketsAndTicketDownloads) {
    ServerFixture fixture;
    fixture.server->setWebPage(true);
    writeFile(fixture.share / "a.txt", "abc");
    const std::string token = fixture.pair();
    const std::string port = std::to_string(fixture.port());
    struct Case {
        std::string host;
        int status;
    };
    // Accepted are the address the connection came in on, localhost and the machine's own name,
    // bare or with .local, with or without the port and in either letter case. The refused ones
    // include a name that merely starts with the right address, a port that is not a number, and
    // no Host at all.
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, 200},
        {"127.0.0.1", 200},
        {"localhost:" + port, 200},
        {"LocalHost", 200},
        {hostName(), 200},
        {hostName() + ".local:" + port, 200},
        {"evil.example:" + port, 403},
        {"127.0.0.1.evil.example", 403},
        {"127.0.0.2:" + port, 403},  // reached through 127.0.0.1, so not this connection's
        {"[::1]:" + port, 403},
        {"127.0.0.1:80x", 403},
        {"", 403},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withHost(fixture.port(), "GET", "/", c.host).status, c.status) << c.host;
        // The token is valid in each case, so a 403 here can come only from the Host.
        const Response ticket = withHost(fixture.port(), "POST", "/api/ticket?path=a.txt", c.host,
                                         "x-transfer-token: " + token + "\r\n");
        EXPECT_EQ(ticket.status, c.status) << c.host;
    }
    // This ticket is good for a.txt, which leaves the foreign Host as the reason for the refusal
    // below.
    const std::string ticket = ticketFor(fixture, token, "a.txt");
    EXPECT_EQ(
        withHost(fixture.port(), "GET", "/api/file?path=a.txt&ticket=" + ticket, "evil.example")
            .status,
        403);
    // The phone API itself does not look at Host: the app sends whatever its library does.
    EXPECT_EQ(withHost(fixture.port(), "GET", "/api/info", "evil.example").status, 200);
}

TEST(WebPage, APostFromAForeignOriginIsRefused) {
    ServerFixture fixture(std::string("123456"));
    fixture.server->setWebPage(true);
    const std::string port = std::to_string(fixture.port());
    struct Case {
        std::string origin;
        int status;  // 200: the pairing went through
    };
    // Scheme, host and port must all fit. With port 45000, the fourth case ends in 145000, which a
    // comparison of the beginning alone might let through; an address without a port means port
    // 80; and in the last case the part before the @ is user information, so the host is
    // evil.example. Browsers send "null" for pages without an origin of their own, such as
    // sandboxed frames.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + port, 200},
        {"http://localhost:" + port, 200},
        {"http://evil.example:" + port, 403},
        {"http://127.0.0.1:1" + port, 403},
        {"https://127.0.0.1:" + port, 403},
        {"http://127.0.0.1", 403},
        {"null", 403},
        {"http://127.0.0.1@evil.example:" + port, 403},
    };
    for (const Case& c : cases) {
        // The code is right in each case, so it is the Origin that decides, and a refused answer
        // must not leak a token either.
        const Response answer =
            request(fixture.port(), "POST", "/api/pair?code=123456", {{"Origin", c.origin}});
        EXPECT_EQ(answer.status, c.status) << c.origin;
        if (c.status == 403) {
            EXPECT_EQ(answer.json().count("token"), 0u) << c.origin;
        }
    }
    // A client that sends no Origin is not held to this check, with the page on or off.
    EXPECT_EQ(request(fixture.port(), "POST", "/api/pair?code=123456").status, 200);
    // With the page off, a page elsewhere still cannot post (a no-cors post from a browser would
    // otherwise guess codes and pause pairing); the phone app, which sends no Origin, pairs.
    fixture.server->setWebPage(false);
    EXPECT_EQ(request(fixture.port(), "POST", "/api/pair?code=123456",
                      {{"Origin", "http://evil.example"}})
                  .status,
              403);
    EXPECT_EQ(request(fixture.port(), "POST", "/api/pair?code=123456").status, 200);
}

TEST(WebPage, ATicketLetsOneFileThroughAndOnlyWhileItLives) {
    ServerFixture fixture;
    fixture.server->setWebPage(true);
    fixture.server->setTicketLifetime(std::chrono::milliseconds(1000));
    // The content is a script on purpose: opened in place it would run with the rights of this
    // server's origin, so the headers checked below must turn it into a plain download.
    writeFile(fixture.share / "a.html", "<script>alert(1)</script>");
    writeFile(fixture.share / "b.txt", "other");
    const std::string token = fixture.pair();

    // Taking a ticket needs the phone's token, the POST method and a path inside the share, and
    // each is missing once in the next three requests.
    EXPECT_EQ(request(fixture.port(), "POST", "/api/ticket?path=a.html").status, 401);
    EXPECT_EQ(
        request(fixture.port(), "GET", "/api/ticket?path=a.html", {{"x-transfer-token", token}})
            .status,
        405);
    EXPECT_EQ(
        request(fixture.port(), "POST", "/api/ticket?path=../x", {{"x-transfer-token", token}})
            .status,
        400);

    const std::string ticket = ticketFor(fixture, token, "a.html");
    EXPECT_TRUE(std::regex_match(ticket, std::regex("[0-9a-f]{32}"))) << ticket;
    // Two tickets for the same file differ, so one cannot be worked out from the file's name.
    EXPECT_NE(ticket, ticketFor(fixture, token, "a.html"));

    // The ticket was taken for a.html and is used here for /a.html: both spellings must come down
    // to the same path before they are compared.
    const Response file = request(fixture.port(), "GET", "/api/file?path=/a.html&ticket=" + ticket);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "<script>alert(1)</script>");
    EXPECT_EQ(file.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(file.headers.at("content-disposition"), "attachment; filename*=UTF-8''a.html");
    EXPECT_EQ(file.headers.at("content-security-policy"), "sandbox");

    // A ticket is bound to its file and must match in full. Another file in the same share, or one
    // digit too many, brings back the token gate's 401.
    EXPECT_EQ(request(fixture.port(), "GET", "/api/file?path=b.txt&ticket=" + ticket).status, 401);
    EXPECT_EQ(request(fixture.port(), "GET", "/api/file?path=a.html&ticket=" + ticket + "0").status,
              401);
    // A ticket is worth no more than the phone behind it: forgotten, its links stop too.
    const std::string other = fixture.pair();
    const std::string theirs = ticketFor(fixture, other, "b.txt");
    // The ticket must work before the phone is forgotten, or the 401 after it would prove nothing.
    EXPECT_EQ(request(fixture.port(), "GET", "/api/file?path=b.txt&ticket=" + theirs).status, 200);
    fixture.store->forgetAll();
    EXPECT_EQ(request(fixture.port(), "GET", "/api/file?path=b.txt&ticket=" + theirs).status, 401);

    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const Response late = request(fixture.port(), "GET", "/api/file?path=a.html&ticket=" + ticket);
    EXPECT_EQ(late.status, 401);
    EXPECT_EQ(late.body.find("alert"), std::string::npos);
}

// A browser's download carries no token, only the ticket: the phone it is reported for is the
// one that took the ticket.
TEST(WebPage, ADownloadByTicketIsReportedForThePhoneHoldingTheTicket) {
    ServerFixture fixture;
    fixture.server->setWebPage(true);
    writeFile(fixture.share / "a.txt", "hello");
    // A second phone, paired first, so that a report which just named some paired phone would show
    // up as wrong.
    fixture.pair("Other");
    const std::string token = fixture.pair("Kitchen-Pixel");
    const std::string ticket = ticketFor(fixture, token, "a.txt");
    ASSERT_EQ(request(fixture.port(), "GET", "/api/file?path=a.txt&ticket=" + ticket).status, 200);
    // Reports may arrive after the client has its answer, so the test waits for them before
    // reading the log.
    ASSERT_TRUE(fixture.log->waitFor(4));  // two pairings, sending, sent
    const auto reports = fixture.log->progress();
    // An empty list would let the loop below pass without checking a device.
    ASSERT_FALSE(reports.empty());
    for (const auto& report : reports) EXPECT_EQ(report.device, "Kitchen-Pixel");
}

TEST(WebPage, TicketsAreBoundedAndEachUseRenewsOne) {
    using transfercore::web::Tickets;
    // The clock is a shared time point that the test moves by hand, so the limits can be tried to
    // the millisecond without sleeping.
    auto now = std::make_shared<Tickets::Clock::time_point>();
    Tickets tickets([now] { return *now; });
    const auto wait = [&now](int ms) { *now += std::chrono::milliseconds(ms); };
    tickets.setLifetime(std::chrono::milliseconds(1000));
    const std::string first = tickets.issue("a", "t");
    wait(600);
    EXPECT_TRUE(tickets.admits(first, "a").has_value());  // renewed here
    // Now at 1200 ms, past the first life of 1000. The ticket still holds because its use at 600
    // moved the end to 1600, and this use moves it on to 2200; the check at 2201 then fails.
    wait(600);
    EXPECT_TRUE(tickets.admits(first, "a").has_value());
    EXPECT_FALSE(tickets.admits(first, "b").has_value());
    wait(1001);
    EXPECT_FALSE(tickets.admits(first, "a").has_value());  // unused for longer than its life

    // With an hour's life none of the tickets below can run out, so a lost one was pushed out by
    // the phone's share.
    tickets.setLifetime(std::chrono::hours(1));
    const std::string renewed = tickets.issue("a", "t");
    wait(1);
    const std::string oldest = tickets.issue("x", "t");
    wait(1);
    // This use makes the ticket issued first the more recently used of the two, which separates
    // least recently used from oldest by issue.
    EXPECT_TRUE(tickets.admits(renewed, "a").has_value());
    // Together with the two tickets above this fills the share exactly. The wait gives each ticket
    // its own time, so the order of use has no ties.
    for (std::size_t i = 0; i < Tickets::perPhone - 2; ++i) {
        wait(1);
        tickets.issue("y", "t");
    }
    tickets.issue("z", "t");  // over the phone's share: its least recently used goes
    EXPECT_FALSE(tickets.admits(oldest, "x").has_value());
    EXPECT_TRUE(tickets.admits(renewed, "a").has_value());
}

// A download under way keeps its ticket, whose life then counts from the download's end: a
// browser resumes a download that took longer than that life with the link it began with.
TEST(WebPage, ATicketLivesOnWhileItsDownloadIsSent) {
    using transfercore::web::Tickets;
    auto now = std::make_shared<Tickets::Clock::time_point>();
    Tickets tickets([now] { return *now; });
    const auto wait = [&now](int ms) { *now += std::chrono::milliseconds(ms); };
    tickets.setLifetime(std::chrono::milliseconds(1000));
    const std::string ticket = tickets.issue("a", "t");
    ASSERT_TRUE(tickets.admits(ticket, "a").has_value());
    // The returned handle is the hold: while it exists the ticket does not run out, and resetting
    // it ends that one hold. Holds on the same ticket add up, so the first to end must not release
    // the other.
    auto sending = tickets.holdWhileSent(ticket);
    auto alsoSending = tickets.holdWhileSent(ticket);  // a download manager's second connection
    wait(5000);
    sending.reset();
    wait(5000);
    EXPECT_TRUE(tickets.admits(ticket, "a").has_value()) << "one download still under way";
    alsoSending.reset();
    // The last hold ended at 10000 ms, so the ticket lives until 11000 and passes at 10900. That
    // use renews it to 11900, and the check at 11901 fails.
    wait(900);
    EXPECT_TRUE(tickets.admits(ticket, "a").has_value()) << "counted from the end";
    wait(1001);
    EXPECT_FALSE(tickets.admits(ticket, "a").has_value());

    // Through the server: a download that waits for its reader past the ticket's life.
    ServerFixture fixture;
    fixture.server->setWebPage(true);
    fixture.server->setTicketLifetime(std::chrono::milliseconds(1000));
    // 32 MiB is far more than socket buffers normally take, so the server is still sending when
    // the reader below stops reading.
    writeFile(fixture.share / "big.bin", std::string(32 << 20, 'b'));
    const std::string link =
        "/api/file?path=big.bin&ticket=" + ticketFor(fixture, fixture.pair(), "big.bin");
    // A plain socket, since the test has to stop in the middle of the answer.
    const transfercore::UniqueFd reader(testsupport::connectTo(fixture.port()));
    const std::string ask = "GET " + link +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fixture.port()) +
                            "\r\n\r\n";
    // MSG_NOSIGNAL turns a closed connection into a failed send instead of a SIGPIPE that would
    // end the whole test program.
    ASSERT_EQ(::send(reader.get(), ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
    std::size_t received = 0;
    char buffer[65536];
    // Reads about 1 MiB and then stops. The amount is tested before recv, so no further read is
    // made once it is reached.
    for (ssize_t n;
         received < (1 << 20) && (n = ::recv(reader.get(), buffer, sizeof buffer, 0)) > 0;)
        received += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the ticket's life
    // Reads until recv reports the end of the connection or an error, so it relies on the server
    // closing after the answer.
    for (ssize_t n; (n = ::recv(reader.get(), buffer, sizeof buffer, 0)) > 0;)
        received += static_cast<std::size_t>(n);
    // The count includes the response headers, so a complete download comes to more than the
    // file's 33554432 bytes.
    ASSERT_GT(received, std::size_t(32) << 20);
    // More than 1500 ms have passed since the ticket was taken with a life of 1000. Only the hold
    // during the download lets the same link still fetch the rest.
    EXPECT_EQ(request(fixture.port(), "GET", link, {{"Range", "bytes=100-"}}).status, 206);
}

// One phone taking hundreds of tickets never expires another phone's link (a browser resumes a
// download through it), and all phones together stay within one bound.
TEST(WebPage, EachPhoneHasItsOwnShareOfTickets) {
    using transfercore::web::Tickets;
    auto now = std::make_shared<Tickets::Clock::time_point>();
    // The clock moves on by a microsecond at each reading, so no two uses share a time and the
    // least recently used ticket is well defined.
    Tickets tickets([now] {
        *now += std::chrono::microseconds(1);
        return *now;
    });
    const std::string other = tickets.issue("film.mp4", "phone B");
    std::vector<std::string> taken;
    for (int i = 0; i < 300; ++i) taken.push_back(tickets.issue('p' + std::to_string(i), "A"));
    EXPECT_TRUE(tickets.admits(other, "film.mp4").has_value());
    // 300 tickets exceed one phone's share, so the phone's own earliest is gone while its latest
    // and the other phone's remain.
    EXPECT_FALSE(tickets.admits(taken.front(), "p0").has_value());
    EXPECT_TRUE(tickets.admits(taken.back(), "p299").has_value());

    // Each of these phones stays within its share, so what is tried here is the bound on all of
    // them together.
    for (int phone = 0; phone < 40; ++phone) {
        for (std::size_t i = 0; i < Tickets::perPhone; ++i) {
            tickets.issue("q", "phone " + std::to_string(phone));
        }
    }
    // 40 phones' full shares are more than the bound: the busiest gave up theirs, not B.
    EXPECT_TRUE(tickets.admits(other, "film.mp4").has_value());
}

TEST(WebPage, ABrowserDownloadIsShownInPlaceOnlyForRasterImagesAndVideo) {
    using transfercore::web::addBrowserHeaders;
    using transfercore::web::browserType;
    struct Case {
        std::string name, type, disposition;
    };
    // The type follows the extension in either letter case. An SVG is an image too, but it can
    // hold scripts, so it is downloaded like HTML. Names are percent-encoded as UTF-8 bytes: Ü
    // becomes %C3%9C, and a quote or semicolon cannot end the value. CR and LF become %0D%0A, so a
    // file name cannot start a header line of its own.
    const std::vector<Case> cases = {
        {"a.html", "application/octet-stream", "attachment; filename*=UTF-8''a.html"},
        {"logo.svg", "application/octet-stream", "attachment; filename*=UTF-8''logo.svg"},
        {"IMG_1.JPG", "image/jpeg", "inline; filename*=UTF-8''IMG_1.JPG"},
        {"clip.mp4", "video/mp4", "inline; filename*=UTF-8''clip.mp4"},
        {"notes", "application/octet-stream", "attachment; filename*=UTF-8''notes"},
        {"Über \"quoted\"; 100%.txt", "application/octet-stream",
         "attachment; filename*=UTF-8''%C3%9Cber%20%22quoted%22%3B%20100%25.txt"},
        {"bad\r\nSet-Cookie: x", "application/octet-stream",
         "attachment; filename*=UTF-8''bad%0D%0ASet-Cookie%3A%20x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(browserType(c.name), c.type) << c.name;
        std::vector<std::pair<std::string, std::string>> headers;
        addBrowserHeaders(headers, c.name);
        // Stops here on a wrong count, since the next line indexes the list and expects the
        // disposition first.
        ASSERT_EQ(headers.size(), 3u);
        EXPECT_EQ(headers[0].second, c.disposition) << c.name;
    }
}

TEST(WebPage, IfRangeResumesOnlyTheSameVersionOfAFile) {
    ServerFixture fixture;
    writeFile(fixture.share / "f.bin", std::string(1000, 'x'));
    const std::string token = fixture.pair();
    // Takes the headers by value so that the token can be added without touching the caller's map.
    const auto get = [&](std::map<std::string, std::string> headers) {
        headers["x-transfer-token"] = token;
        return request(fixture.port(), "GET", "/api/file?path=f.bin", headers);
    };
    const Response whole = get({});
    ASSERT_EQ(whole.status, 200);
    const std::string etag = whole.headers.at("etag");
    const std::string modified = whole.headers.at("last-modified");
    EXPECT_EQ(whole.headers.at("accept-ranges"), "bytes");
    EXPECT_TRUE(std::regex_match(
        modified, std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
        << modified;

    struct Case {
        std::optional<std::string> ifRange;
        int status;
    };
    // Without If-Range the range is simply honoured; with it, the file's own tag or date must
    // match. A weak tag does not count even around the right value, since joining byte ranges
    // needs a strong match. Anything else gets the whole file with 200, so a browser starts over
    // instead of joining two versions.
    const std::vector<Case> cases = {
        {std::nullopt, 206}, {etag, 206},        {modified, 206},
        {"\"other\"", 200},  {"W/" + etag, 200}, {"Thu, 01 Jan 1970 00:00:00 GMT", 200},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> headers = {{"Range", "bytes=900-"}};
        if (c.ifRange) headers["If-Range"] = *c.ifRange;
        const Response answer = get(headers);
        EXPECT_EQ(answer.status, c.status) << c.ifRange.value_or("(none)");
        // From byte 900 of 1000 there are 100 bytes left, 900 to 999; a 200 must bring all 1000.
        EXPECT_EQ(answer.body.size(), c.status == 206 ? 100u : 1000u);
    }

    // A new version of the file has a new tag, so the old one no longer resumes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The size stays at 1000, so the new tag cannot come from the length. The pause before it lets
    // the file system's clock move on, as its timestamps advance in coarse steps.
    writeFile(fixture.share / "f.bin", std::string(1000, 'y'));
    EXPECT_NE(get({}).headers.at("etag"), etag);
    EXPECT_EQ(get({{"Range", "bytes=900-"}, {"If-Range", etag}}).status, 200);

    // ... also when the rewrite kept the size and put the modification time back.
    const std::string second = get({}).headers.at("etag");
    struct stat before;
    ASSERT_EQ(::stat((fixture.share / "f.bin").c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        // Opened for reading and writing without truncation, so the three bytes change in place
        // and the size stays the same. The block closes the stream before the times are put back;
        // a later flush would set a new modification time.
        std::fstream file(fixture.share / "f.bin", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(500);
        file.write("zzz", 3);
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    // This restores the access and modification times, but the inode's change time cannot be set
    // this way and moves to now. A tag built from size and modification time alone would match
    // again here, and the resume would mix old and new bytes.
    ASSERT_EQ(::utimensat(AT_FDCWD, (fixture.share / "f.bin").c_str(), times, 0), 0);
    EXPECT_EQ(get({{"Range", "bytes=400-"}, {"If-Range", second}}).status, 200);
}

TEST(WebPage, HttpDatesAreEnglishGmt) {
    EXPECT_EQ(transfercore::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 784111777 seconds are 9075 days and 31777 seconds, which is 08:49:37. 9075 days are 1296
    // weeks and 3 days, so Thursday becomes Sunday.
    EXPECT_EQ(transfercore::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(WebPage, APausedPairingSaysHowLongInRetryAfter) {
    ServerFixture fixture(std::string("123456"));
    // Five wrong codes start the pause. The next request has the right code and is refused as
    // well, so during the pause an answer does not tell whether a guess was right.
    for (int i = 0; i < 5; ++i) request(fixture.port(), "POST", "/api/pair?code=000000");
    const Response paused = request(fixture.port(), "POST", "/api/pair?code=123456");
    ASSERT_EQ(paused.status, 429);
    EXPECT_EQ(paused.body, R"({"error":"Too many wrong codes. Wait a minute and try again."})");
    const int seconds = std::stoi(paused.headers.at("retry-after"));
    // The pause is a minute; the second of leeway covers rounding and the time between the last
    // wrong code and this answer.
    EXPECT_GE(seconds, 59);
    EXPECT_LE(seconds, 60);
}
