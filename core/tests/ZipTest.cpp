// A folder as one ZIP download from the browser page: the archive read back by four readers
// (Info-ZIP's unzip, libarchive's bsdtar, 7-Zip and Python's zipfile) against the files on
// disk, ZIP64 for a file past 4 GiB and for more than 65,535 entries, the limit on entries, a
// file that changes under the download, and who may ask.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "TestSupport.hpp"
#include "web/ZipDownload.hpp"

using testsupport::request;
using testsupport::ServerFixture;
using testsupport::TempDir;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// Reads the archive back with Python's zipfile: every CRC checked (testzip), the names in
// order with the UTF-8 flag and the store method, each file byte for byte against the file
// on disk, and the modification time where one is given.
constexpr const char* checker = R"py(
import json, sys, zipfile
archive, expected = sys.argv[1], json.load(open(sys.argv[2]))
z = zipfile.ZipFile(archive)
bad = z.testzip()
if bad is not None: sys.exit("CRC wrong for " + bad)
infos = z.infolist()
names = [i.filename for i in infos]
want = [e["name"] for e in expected]
if names != want:
    at = next((i for i, (a, b) in enumerate(zip(names, want)) if a != b), min(len(names), len(want)))
    sys.exit("names differ at %d of %d/%d: %r" % (at, len(names), len(want), names[at:at + 3]))
for info, want in zip(infos, expected):
    if not info.flag_bits & 0x800: sys.exit("no UTF-8 flag: " + info.filename)
    if info.compress_type != 0: sys.exit("not stored: " + info.filename)
    if "time" in want and list(info.date_time) != want["time"]: sys.exit("time: %r" % (info.date_time,))
    if "disk" not in want: continue
    with z.open(info) as got, open(want["disk"], "rb") as disk:
        while True:
            a, b = got.read(1 << 20), disk.read(1 << 20)
            if a != b: sys.exit("contents differ: " + info.filename)
            if not a: break
print("ok")
)py";

struct Fetched {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::uint64_t body = 0;
};

// GET `target`, the body written to `into` with runs of zeros left as holes (a sparse file
// stays sparse in its archive), until the server closes.
Fetched fetchTo(std::uint16_t port, const std::string& target, const fs::path& into) {
    const int socket = testsupport::connectTo(port);
    const std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(::send(socket, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
    const int out = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buffer(1 << 20);
    std::string head;
    Fetched fetched;
    bool inBody = false;
    for (;;) {
        const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        std::string_view got(buffer.data(), static_cast<std::size_t>(n));
        if (!inBody) {
            head.append(got);
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const testsupport::Response parsed =
                testsupport::parseResponse(head.substr(0, end + 4));
            fetched.status = parsed.status;
            fetched.headers = parsed.headers;
            got = std::string_view(head).substr(end + 4);
            inBody = true;
        }
        const bool zeros = !got.empty() && got[0] == '\0' &&
                           std::memcmp(got.data(), got.data() + 1, got.size() - 1) == 0;
        if (!zeros) {
            EXPECT_EQ(::pwrite(out, got.data(), got.size(), static_cast<off_t>(fetched.body)),
                      static_cast<ssize_t>(got.size()));
        }
        fetched.body += got.size();
        if (!head.empty()) head.clear();
    }
    EXPECT_EQ(::ftruncate(out, static_cast<off_t>(fetched.body)), 0);
    ::close(out);
    ::close(socket);
    return fetched;
}

std::string ticketFor(ServerFixture& fixture, const std::string& token, const std::string& path) {
    return request(fixture.port(), "POST", "/api/ticket?path=" + path,
                   {{"x-transfer-token", token}})
        .json()
        .value("ticket", "");
}

// One expected entry: its name in the archive, and for a file the file on disk.
struct Expected {
    std::string name;
    fs::path disk;  // empty for a folder
    std::vector<int> time = {};
};

// Runs the four readers over `archive`; each must accept it, and zipfile must find `expected`.
void checkWithEveryReader(const fs::path& archive, const std::vector<Expected>& expected) {
    TempDir work;
    nlohmann::json list = nlohmann::json::array();
    for (const Expected& entry : expected) {
        nlohmann::json item = {{"name", entry.name}};
        if (!entry.disk.empty()) item["disk"] = entry.disk.string();
        if (!entry.time.empty()) item["time"] = entry.time;
        list.push_back(item);
    }
    writeFile(work / "expected.json", list.dump());
    writeFile(work / "check.py", checker);
    const std::string log = (work / "log").string();
    // Appended rather than added up: gcc 12 at -O3 warns falsely of an overlapping copy in
    // "'" + text + "'".
    std::string file = "'";
    file.append(archive.string()).append("'");
    const std::vector<std::string> commands = {
        "unzip -tq " + file,
        "bsdtar -tf " + file,
        "7z t " + file,
        "/usr/bin/python3 " + (work / "check.py").string() + " " + file + " " +
            (work / "expected.json").string(),
    };
    for (const std::string& command : commands) {
        const int status = std::system((command + " >" + log + " 2>&1").c_str());
        EXPECT_EQ(status, 0) << command << "\n" << testsupport::readFile(log);
    }
}

class Zip : public ::testing::Test {
  protected:
    void SetUp() override {
        fixture.server->setWebPage(true);
        token = fixture.pair("Pixel");
    }
    std::string target(const std::string& path, const std::string& more = "") {
        return "/api/zip?path=" + path + "&ticket=" + ticketFor(fixture, token, path) + more;
    }

    ServerFixture fixture;
    std::string token;
    TempDir out;
};

TEST_F(Zip, AFolderOrSomeOfItsEntriesReadBackByEveryReaderAsTheTreeHasThem) {
    const fs::path photos = fixture.share / "Photos";
    fs::create_directories(photos / "Été ünï" / "vide");
    fs::create_directories(photos / "sub");
    fs::create_directories(photos / ".hidden");
    writeFile(photos / "a.txt", "hello");
    writeFile(photos / "Été ünï" / "ça.txt", "ça va");
    writeFile(photos / ".secret", "no");
    std::string random(300000, '\0');
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 7919 % 251);
    writeFile(photos / "sub" / "big.bin", random);
    writeFile(fixture.share / "outside-photos.txt", "linked");
    fs::create_symlink("/etc", photos / "out");                          // leads out: absent
    fs::create_symlink("..", photos / "sub" / "loop");                   // a loop: once
    fs::create_symlink("../outside-photos.txt", photos / "inside.txt");  // inside: its target
    ASSERT_EQ(::mkfifo((photos / "fifo").c_str(), 0644), 0);             // never opened
    // 2001-02-03 04:05:06 local time, as the DOS field holds it.
    std::tm when{};
    when.tm_year = 101;
    when.tm_mon = 1;
    when.tm_mday = 3;
    when.tm_hour = 4;
    when.tm_min = 5;
    when.tm_sec = 6;
    when.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&when), 0}, {std::mktime(&when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (photos / "a.txt").c_str(), times, 0), 0);

    struct Case {
        std::string query;
        std::vector<Expected> expected;
    };
    const std::vector<Case> cases = {
        {"",
         {{"Photos/", {}},
          {"Photos/a.txt", photos / "a.txt", {2001, 2, 3, 4, 5, 6}},
          {"Photos/Été ünï/", {}},
          {"Photos/Été ünï/ça.txt", photos / "Été ünï" / "ça.txt"},
          {"Photos/Été ünï/vide/", {}},
          {"Photos/inside.txt", fixture.share / "outside-photos.txt"},
          {"Photos/sub/", {}},
          {"Photos/sub/big.bin", photos / "sub" / "big.bin"}}},
        // The page's "Download 2 items": those entries side by side, in the folder's order.
        {"&item=sub&item=a.txt",
         {{"a.txt", photos / "a.txt"}, {"sub/", {}}, {"sub/big.bin", photos / "sub" / "big.bin"}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.query);
        const Fetched got = fetchTo(fixture.port(), target("Photos", test.query), out / "p.zip");
        ASSERT_EQ(got.status, 200);
        EXPECT_EQ(got.headers.at("content-type"), "application/zip");
        EXPECT_EQ(got.headers.at("content-length"), std::to_string(got.body));
        EXPECT_EQ(got.headers.at("content-disposition"), "attachment; filename*=UTF-8''Photos.zip");
        checkWithEveryReader(out / "p.zip", test.expected);
    }
}

// Names an unpacker could take for more than a name (a backslash is a folder separator on
// Windows; control characters reach a terminal) are made plain, and names that meet once made
// plain, or once made valid UTF-8, are told apart as a copy would be; each keeps its bytes.
TEST_F(Zip, NamesAreMadeSafeAndKeptApart) {
    const fs::path odd = fixture.share / "Odd";
    fs::create_directories(odd);
    writeFile(odd / "a\\..\\..\\evil.txt", "1");
    writeFile(odd / "c\x01\x1b[31md.txt", "2");
    writeFile(odd / "bad\xff\xfe.txt", "3");
    writeFile(odd / "bad\xff\xfd.txt", "4");
    const Fetched got = fetchTo(fixture.port(), target("Odd"), out / "odd.zip");
    ASSERT_EQ(got.status, 200);
    const std::string list =
        "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "print(sorted(z.namelist())); print(sorted(z.read(n) for n in "
        "z.namelist()))\" " +
        (out / "odd.zip").string();
    FILE* pipe = ::popen(list.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string shown;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        shown.append(buffer, n);
    ::pclose(pipe);
    EXPECT_EQ(shown,
              "['Odd/', 'Odd/a_.._.._evil.txt', 'Odd/bad\xef\xbf\xbd\xef\xbf\xbd (2).txt', "
              "'Odd/bad\xef\xbf\xbd\xef\xbf\xbd.txt', 'Odd/c__[31md.txt']\n"
              "[b'', b'1', b'2', b'3', b'4']\n");
}

TEST_F(Zip, AFileOfFiveGibibytesAndAnotherAfterItNeedZip64) {
#if defined(PELLORIN_UNDER_SANITIZER)
    // Minutes of 5 GiB through instrumented code, for paths the other tests here take too; the
    // ZIP64 layout itself is fuzzed under the sanitizers.
    GTEST_SKIP() << "5 GiB through a sanitizer build takes too long";
#endif
    const fs::path big = fixture.share / "Big";
    fs::create_directories(big);
    writeFile(big / "a.txt", "before");
    { std::ofstream sparse(big / "b.bin"); }
    fs::resize_file(big / "b.bin", std::uint64_t{5} << 30);
    writeFile(big / "c.txt", "after");
    const Fetched got = fetchTo(fixture.port(), target("Big"), out / "big.zip");
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.at("content-length"), std::to_string(got.body));
    checkWithEveryReader(out / "big.zip", {{"Big/", {}},
                                           {"Big/a.txt", big / "a.txt"},
                                           {"Big/b.bin", big / "b.bin"},
                                           {"Big/c.txt", big / "c.txt"}});
}

// PELLORIN_ZIP_FILES sets how many (70,000 by default: past the 65,535 the classic end record
// can count).
TEST_F(Zip, ManySmallFilesNeedZip64ForTheirCount) {
    const char* wanted = std::getenv("PELLORIN_ZIP_FILES");
    const long count = wanted != nullptr ? std::atol(wanted) : 70000;
    const fs::path many = fixture.share / "Many";
    fs::create_directories(many);
    std::vector<Expected> expected = {{"Many/", {}}};
    for (long i = 0; i < count; ++i) {
        // Zero-padded, so that the walk's name order is their order here.
        char name[32];
        std::snprintf(name, sizeof name, "f%06ld.txt", i);
        writeFile(many / name, name);
        expected.push_back({std::string("Many/") + name, many / name});
    }
    const Fetched got = fetchTo(fixture.port(), target("Many"), out / "many.zip");
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.at("content-length"), std::to_string(got.body));
    checkWithEveryReader(out / "many.zip", expected);
}

TEST_F(Zip, PastTheEntryLimitTheAnswerIsARefusalBeforeAnyByte) {
    // The folder's own entry counts: the limit less one files fit, one more does not.
    const fs::path full = fixture.share / "Full";
    fs::create_directories(full);
    for (std::size_t i = 0; i + 1 < transfercore::web::zipEntryLimit; ++i) {
        const int fd =
            ::open((full / testsupport::numbered("f", static_cast<long long>(i))).c_str(),
                   O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(fetchTo(fixture.port(), target("Full"), out / "full.zip").status, 200);
    writeFile(full / "one-more", "");
    const testsupport::Response refused = request(fixture.port(), "GET", target("Full"));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.json().value("error", ""),
              "That is too much for one download (more than 100000 files and folders)");
}

// A file that no longer matches what the walk saw ends the body short and closes the
// connection: the browser reports a failed download, never a damaged archive.
TEST_F(Zip, AFileThatChangesDuringTheDownloadCutsIt) {
    const fs::path folder = fixture.share / "Changing";
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"shrinks", [&] { fs::resize_file(folder / "a.bin", 1 << 20); }},
        {"grows", [&] { std::ofstream(folder / "a.bin", std::ios::app) << "more"; }},
        {"vanishes before its turn", [&] { fs::remove(folder / "b.txt"); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        { std::ofstream sparse(folder / "a.bin"); }
        // Far more than the socket buffers hold: the server is still on it when it changes.
        fs::resize_file(folder / "a.bin", std::uint64_t{256} << 20);
        writeFile(folder / "b.txt", "after");

        const int socket = testsupport::connectTo(fixture.port());
        const std::string text =
            "GET " + target("Changing") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::send(socket, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
        std::string received;
        char buffer[65536];
        while (received.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            received.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t headEnd = received.find("\r\n\r\n") + 4;
        const std::uint64_t announced = std::stoull(
            testsupport::parseResponse(received.substr(0, headEnd)).headers.at("content-length"));
        test.change();
        std::uint64_t body = received.size() - headEnd;
        for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) {
            body += static_cast<std::uint64_t>(n);
        }
        ::close(socket);
        EXPECT_LT(body, announced);
    }
}

TEST_F(Zip, OnlyWithThePageOnAndATicketForThatFolder) {
    fs::create_directories(fixture.share / "A" / "sub");
    fs::create_directories(fixture.share / "B");
    writeFile(fixture.share / "A" / "x.txt", "x");
    const std::string forA = ticketFor(fixture, token, "A");
    struct Case {
        std::string target;
        int status;
    };
    const std::vector<Case> cases = {
        {"/api/zip?path=A&ticket=" + forA, 200},
        {"/api/zip?path=B&ticket=" + forA, 401},  // another folder's ticket
        {"/api/zip?path=A/sub&ticket=" + forA, 401},
        {"/api/zip?path=A&ticket=" + std::string(32, '0'), 401},
        {"/api/zip?path=A", 401},
        {"/api/zip?path=A&item=x.txt&ticket=" + forA, 200},
        {"/api/zip?path=A&item=nothing&ticket=" + forA, 404},
        {"/api/zip?path=A&item=.&ticket=" + forA, 400},
        {"/api/zip?path=A&item=sub/x&ticket=" + forA, 400},
        {"/api/zip?path=A&item=&ticket=" + forA, 400},
        {"/api/zip?path=A/x.txt&ticket=" + ticketFor(fixture, token, "A/x.txt"), 400},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(request(fixture.port(), "GET", test.target).status, test.status) << test.target;
    }
    EXPECT_EQ(request(fixture.port(), "POST", cases[0].target).status, 405);
    fixture.server->setWebPage(false);
    const testsupport::Response off = request(fixture.port(), "GET", cases[0].target);
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(off.body, R"({"error":"Not found"})");
}

}  // namespace
