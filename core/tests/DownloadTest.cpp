// Downloads: reading the Range header, the answers and events of GET /api/file, and downloads
// that end early or outlive stop().
#include "share/ByteRange.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "TestSupport.hpp"
#include "Unprivileged.hpp"
#include "transfercore/UniqueFd.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::request;
using testsupport::ServerFixture;
using testsupport::writeFile;
using transfercore::ByteRange;
using transfercore::ServerEvent;
using transfercore::UniqueFd;
using Kind = ByteRange::Kind;

// Ends are inclusive. The rows fall into three groups: a range that can be served, a well-formed
// one that lies outside the file, and a header that is ignored so that the whole file goes out.
TEST(ByteRange, EveryRuleOfTheHeader) {
    struct Case {
        std::optional<std::string> header;
        std::int64_t size;
        Kind kind;
        std::int64_t start, end;
    };
    // An end past the file is cut to size - 1, so 100-5000 of 1000 becomes 100-999. An end that is
    // missing or unreadable also means the last byte: in "0-9,20-29" the text after the first dash
    // is no number, which gives 0-999. An unreadable start, one too large for 64 bits or the
    // suffix form "-200" gives the whole file instead. A start at or past the size, or an end
    // before the start, is unsatisfiable; "5--3" counts as an end of -3.
    const std::vector<Case> cases = {
        {std::nullopt, 1000, Kind::whole, 0, 999},
        {"bytes=100-", 1000, Kind::partial, 100, 999},
        {"bytes=0-0", 1000, Kind::partial, 0, 0},
        {"bytes=100-5000", 1000, Kind::partial, 100, 999},
        {"bytes=999-", 1000, Kind::partial, 999, 999},
        {"bytes=1000-", 1000, Kind::unsatisfiable, 0, -1},
        {"bytes=500-100", 1000, Kind::unsatisfiable, 0, -1},
        {"bytes=5--3", 1000, Kind::unsatisfiable, 0, -1},
        {"bytes=0-", 0, Kind::unsatisfiable, 0, -1},
        {std::nullopt, 0, Kind::whole, 0, -1},
        {"bytes=-200", 1000, Kind::whole, 0, 999},
        {"bytes=abc-", 1000, Kind::whole, 0, 999},
        {"bytes=", 1000, Kind::whole, 0, 999},
        {"bytes", 1000, Kind::whole, 0, 999},
        {"items=0-10", 1000, Kind::whole, 0, 999},
        {"bytes=99999999999999999999-", 1000, Kind::whole, 0, 999},
        {"BYTES=5-9", 1000, Kind::partial, 5, 9},
        {"bytes= 5 -\t9 ", 1000, Kind::partial, 5, 9},
        {"bytes=+5-9", 1000, Kind::partial, 5, 9},
        {"bytes=0-9,20-29", 1000, Kind::partial, 0, 999},
        {"bytes=5", 1000, Kind::partial, 5, 999},
        {"bytes=5-x", 1000, Kind::partial, 5, 999},
    };
    for (const auto& c : cases) {
        const ByteRange range = ByteRange::parse(c.header, c.size);
        const std::string label = c.header.value_or("(none)") + " of " + std::to_string(c.size);
        EXPECT_EQ(range.kind, c.kind) << label;
        // The 0 and -1 in the unsatisfiable rows are only fillers: start, end and length are not
        // checked for that kind.
        if (range.kind == Kind::unsatisfiable) continue;
        EXPECT_EQ(range.start, c.start) << label;
        EXPECT_EQ(range.end, c.end) << label;
        // The inclusive end makes this hold for an empty file too: 0 to -1 has length 0.
        EXPECT_EQ(range.length(), c.end - c.start + 1) << label;
    }
}

namespace {

// Counts the open descriptors of this process, in which the server runs as well. Walking the
// directory opens one more, but each count includes it, so two counts can be compared.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The letters repeat every 26 bytes, so a body read from the wrong offset differs unless it is off
// by a multiple of 26. Offset 100, for example, holds 'w', since 100 % 26 is 22.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// Each test gets its own server, share and paired phone. Pairing in the constructor raises an
// event, so the log already holds one before a test starts.
struct Download : ::testing::Test {
    Download() : token(fixture.pair()) { fs::create_directory(fixture.share / "Photos"); }

    // The path goes into the query string as it is, without percent-encoding, so callers must keep
    // to names that need none.
    testsupport::Response get(const std::string& path, std::optional<std::string> range = {}) {
        std::map<std::string, std::string> headers = {{"X-Transfer-Token", token}};
        if (range) headers["Range"] = *range;
        return request(fixture.port(), "GET", "/api/file?path=" + path, headers);
    }

    // Download events only (pairing raised one already).
    std::vector<ServerEvent> downloadEvents() const {
        std::vector<ServerEvent> out;
        for (const auto& event : fixture.log->events()) {
            if (!std::holds_alternative<ServerEvent::Paired>(event.value)) out.push_back(event);
        }
        return out;
    }

    // Starts a download of `path` and gives the connection once the head has arrived.
    UniqueFd startDownload(const std::string& path) {
        UniqueFd fd(testsupport::connectTo(fixture.port()));
        const std::string text =
            "GET /api/file?path=" + path + " HTTP/1.1\r\nX-Transfer-Token: " + token + "\r\n\r\n";
        // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
        // that returns a descriptor cannot do.
        EXPECT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
        // Byte by byte, so that no body byte is taken with the head.
        std::string head;
        // The loop also ends when the connection closes or fails, so a server that hangs up leaves
        // a short head rather than an endless wait.
        char c;
        while (!head.ends_with("\r\n\r\n") && ::recv(fd.get(), &c, 1, 0) == 1) head += c;
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
        return fd;
    }

    // A file of `size` bytes that costs no disk space.
    fs::path sparse(const std::string& name, std::uintmax_t size) {
        const fs::path file = fixture.share / name;
        writeFile(file, "");
        // Growing the empty file leaves a hole that reads as zeros, so a file of 1 GiB is there at
        // once.
        fs::resize_file(file, size);
        return file;
    }

    // Must stay declared before the token: members are initialised in this order, and the token
    // comes from pairing with this fixture's server.
    ServerFixture fixture;
    std::string token;
};

}  // namespace

TEST_F(Download, RangesAnswerWithTheRightHeadAndBytes) {
    const std::string contents = pattern(1000);
    writeFile(fixture.share / "data.bin", contents);
    // Taken before the first download, so that a file left open by any request below shows up as a
    // higher count at the end.
    const std::size_t descriptors = openDescriptors();

    auto whole = get("data.bin");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(whole.headers["content-length"], "1000");
    EXPECT_EQ(whole.headers.count("content-range"), 0u);
    EXPECT_EQ(whole.body, contents);

    // The start and length name the slice of the contents that the body must equal; bytes 5 to 9
    // are 5 long. An ignored range expects all 1000 bytes with status 200.
    struct Case {
        std::string range;
        int status;
        std::string contentRange;
        std::size_t start, length;
    };
    const std::vector<Case> cases = {
        {"bytes=100-", 206, "bytes 100-999/1000", 100, 900},
        {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"BYTES= 5 - 9", 206, "bytes 5-9/1000", 5, 5},
        {"bytes=100-5000", 206, "bytes 100-999/1000", 100, 900},
        {"bytes=-200", 200, "", 0, 1000},
        {"items=0-10", 200, "", 0, 1000},
    };
    for (const auto& c : cases) {
        auto answer = get("data.bin", c.range);
        EXPECT_EQ(answer.status, c.status) << c.range;
        EXPECT_EQ(answer.headers["content-length"], std::to_string(c.length)) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(answer.headers["content-range"], c.contentRange);
        }
        EXPECT_EQ(answer.body, contents.substr(c.start, c.length)) << c.range;
    }
    // One range starts just past the last byte, 999, and the other ends before it starts.
    for (const char* range : {"bytes=1000-", "bytes=500-100"}) {
        const auto answer = get("data.bin", range);
        EXPECT_EQ(answer.status, 416) << range;
        EXPECT_EQ(answer.json(), json({{"error", "Range not satisfiable"}}));
    }
    // Every file was closed, on the error paths too.
    EXPECT_EQ(openDescriptors(), descriptors);
}

// The byte count in the events is that of the range, not of the file: 300 bytes from offset 100
// leave 200.
TEST_F(Download, EventsCarryTheLogicalPathAndTheBodyLength) {
    writeFile(fixture.share / "Photos" / "a.jpg", pattern(300));
    ASSERT_EQ(get("Photos/a.jpg", "bytes=100-").status, 206);
    const auto events = downloadEvents();
    ASSERT_EQ(events.size(), 2u);
    const auto& sending = std::get<ServerEvent::Sending>(events[0].value);
    EXPECT_EQ(sending.path, "Photos/a.jpg");
    EXPECT_EQ(sending.bytes, 200);
    EXPECT_EQ(sending.to, "127.0.0.1");
    const auto& sent = std::get<ServerEvent::Sent>(events[1].value);
    EXPECT_EQ(sent.path, "Photos/a.jpg");
    EXPECT_EQ(sent.bytes, 200);
}

TEST_F(Download, AnEmptyFileIsAnEmptyBodyWithoutEvents) {
    writeFile(fixture.share / "empty", "");
    auto answer = get("empty");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["content-length"], "0");
    EXPECT_EQ(answer.body, "");
    // No byte exists at offset 0, so even the widest range cannot be met, while the same request
    // without a range succeeds.
    EXPECT_EQ(get("empty", "bytes=0-").status, 416);
    EXPECT_TRUE(downloadEvents().empty());
}

// Opening a FIFO for reading blocks until a writer comes, and none does here, so a server that
// simply opened the entry would hang instead of answering.
TEST_F(Download, EntriesThatAreNotFilesAreRefusedAtOnce) {
    ASSERT_EQ(::mkfifo((fixture.share / "fifo").c_str(), 0644), 0);
    const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (fixture.share / "socket").string();
    // Strictly less, so that the zeroed address keeps a terminating zero after the copied path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    // Binding is what creates the socket's entry in the share.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("/dev/null", fixture.share / "null");  // outside anyway
    std::vector<std::string> names = {"fifo", "socket"};
    // A device node of its own can only be made with the right to (root, outside most
    // containers); it must be refused without being opened.
    if (::mknod((fixture.share / "device").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) {
        names.push_back("device");
    }

    for (const auto& name : names) {
        const auto answer = get(name);
        EXPECT_EQ(answer.status, 403) << name;
        EXPECT_EQ(answer.json(),
                  json({{"error", "Can't read that file (check its permissions on the Mac)"}}));
    }
    // The link leads out of the share, so it is answered as not found, unlike the entries above,
    // which are in the share but are not files.
    EXPECT_EQ(get("null").status, 404);
    EXPECT_TRUE(downloadEvents().empty());
}

// Root may read a file whatever its mode, so the refusal can only be seen without root's rights.
TEST(DownloadPermissions, AFileWithoutReadPermissionIsRefused) {
    EXPECT_WITHOUT_ROOT([] {
        ServerFixture fixture;
        const std::string token = fixture.pair();
        writeFile(fixture.share / "secret", "x");
        fs::permissions(fixture.share / "secret", fs::perms::none);
        const auto answer =
            request(fixture.port(), "GET", "/api/file?path=secret", {{"X-Transfer-Token", token}});
        const bool refused =
            answer.status == 403 &&
            answer.json() ==
                json({{"error", "Can't read that file (check its permissions on the Mac)"}});
        const bool quiet = fixture.log->events().size() == 1;  // the pairing alone
        // The lambda hands back a single bool, so the answer itself is printed here to show what
        // went wrong.
        if (!refused || !quiet) std::fprintf(stderr, "%s\n", answer.raw.c_str());
        return refused && quiet;
    });
}

// At 1 GiB the file is far larger than the socket buffers, so the server is still sending when the
// phone goes.
TEST_F(Download, APhoneThatGoesAwayMidwayFailsTheDownload) {
    sparse("big.bin", std::uintmax_t{1} << 30);
    {
        // The inner block closes the connection at its end, after the linger option is set and
        // before the wait for the failure.
        UniqueFd connection = startDownload("big.bin");
        ASSERT_TRUE(fixture.log->waitFor(2));  // paired, sending
        // Close with a reset rather than a goodbye, as a phone that drops off the network does.
        const linger abort{1, 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ASSERT_TRUE(fixture.log->waitFor(3));
    const auto events = downloadEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ServerEvent::Sending>(events[0].value));
    const auto* failed = std::get_if<ServerEvent::Failed>(&events[1].value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->path, "big.bin");
}

TEST_F(Download, ADownloadUnderWayOutlivesStop) {
    const std::uintmax_t size = std::uintmax_t{64} << 20;
    sparse("big.bin", size);
    UniqueFd connection = startDownload("big.bin");
    // The count includes the pairing, so two events mean that the download was announced before
    // stop() is called.
    ASSERT_TRUE(fixture.log->waitFor(2));
    fixture.server->stop();

    std::vector<char> buffer(1 << 20);
    std::uintmax_t received = 0;
    for (ssize_t n; (n = ::recv(connection.get(), buffer.data(), buffer.size(), 0)) > 0;) {
        received += static_cast<std::uintmax_t>(n);
    }
    EXPECT_EQ(received, size);
    // The last byte can arrive before the event is logged, so the log is waited for rather than
    // read straight away.
    ASSERT_TRUE(fixture.log->waitFor(3));
    const auto events = downloadEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ServerEvent::Sent>(events[1].value).bytes, std::int64_t(size));
}

// A phone that stops reading mid-download: the answer is given up once it has made no progress
// for the transfer time-out, however much one call to the kernel was asked to send.
TEST(DownloadTimeOut, AnAnswerNobodyReadsIsGivenUpAfterTheTimeOut) {
    transfercore::TransferServer::IntakeOptions intake;
    // Short, so that the test ends soon; the bound of 4.5 seconds below leaves room for delay but
    // not for several time-outs in a row.
    intake.transferTimeout = std::chrono::seconds(2);
    ServerFixture fixture(std::nullopt, false, intake);
    const std::string token = fixture.pair();
    writeFile(fixture.share / "big.bin", "");
    fs::resize_file(fixture.share / "big.bin", std::uintmax_t{1} << 30);

    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Together with a file of 1 GiB, a small receive buffer makes the server's sending stall
    // early. It is set before connecting, so that it already limits the window the connection
    // starts with.
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(fixture.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string ask =
        "GET /api/file?path=big.bin HTTP/1.1\r\nX-Transfer-Token: " + token + "\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
    // The clock starts once the request is sent, so the time measured also covers what the server
    // sends before it stalls.
    const auto began = std::chrono::steady_clock::now();
    // Paired, Sending, then Failed: the kernel's own wait in one sendfile() is a few times the
    // socket's time-out, which is what the answer must not wait for.
    ASSERT_TRUE(fixture.log->waitFor(3, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4500));
    EXPECT_TRUE(std::holds_alternative<ServerEvent::Failed>(fixture.log->events()[2].value));
}
