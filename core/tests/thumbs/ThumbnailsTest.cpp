// The page's thumbnails: made by the helper process only, so that hostile files and a helper that
// dies cost one picture while the server goes on answering; confined like a download; kept in the
// freedesktop store, whose entries are reused only when the helper finds them whole and current.
#include "config.h"
#include "platform/ChildProcess.hpp"
#include "transfercore/UniqueFd.hpp"
#include "web/Md5.hpp"
#include "web/Thumbnails.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

#include "TestSupport.hpp"

using testsupport::readFile;
using testsupport::request;
using testsupport::Response;
using testsupport::ServerFixture;
using testsupport::TempDir;
using testsupport::writeFile;
using transfercore::web::Thumbnails;

namespace {

// The test makes and reads its pictures with libvips' command-line tools: libvips in this
// process would start threads whose GLib locks ThreadSanitizer cannot see.
std::string run(const std::string& command, int* status = nullptr) {
    // The command goes through a shell, so callers can chain with && and redirect. If the pipe
    // cannot be opened, *status keeps the caller's value, which is why callers that check it start
    // from -1.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // This is the wait status, not a bare exit code; 0 still means that the command exited with 0,
    // and callers compare it with nothing else.
    const int ended = ::pclose(pipe);
    if (status) *status = ended;
    return output;
}

// Built by appending: gcc 12's optimiser takes "'" + text for an overlapping copy (-Wrestrict).
std::string quoted(const std::filesystem::path& path) {
    // Nothing inside the path is escaped, so it must not contain a single quote itself.
    std::string text = "'";
    text.append(path.string()).append("'");
    return text;
}

// Builds one PNG chunk: a big-endian length that counts the data alone, the four-letter type, the
// data, then the checksum. For the 13 bytes of a header the length comes out as 00 00 00 0d.
std::string chunk(const std::string& type, const std::string& data) {
    std::string out;
    for (int i = 3; i >= 0; --i) out += char((data.size() >> (8 * i)) & 0xff);
    out += type + data;
    // The checksum covers the type and the data but not the length; a wrong one would make a
    // reader reject the chunk for a reason the tests do not mean.
    const std::string crcOver = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(crcOver.data()), crcOver.size());
    for (int i = 3; i >= 0; --i) out += char((crc >> (8 * i)) & 0xff);
    return out;
}

// A picture of one colour, encoded by libvips as `suffix` (".jpg", ".png", ...), with PNG text
// chunks from `texts` (placed after the header, as libpng writes them).
std::string picture(int width, int height, std::vector<double> colour, const char* suffix,
                    const std::vector<std::pair<std::string, std::string>>& texts = {}) {
    const TempDir dir;
    std::string ones, values;
    // vips black makes an image of zeros with one band per colour value, and vips linear then
    // computes pixel * 1 + value in each band. For {0, 255, 0} the two lists are "1 1 1 " and "0
    // 255 0 ", which turns every pixel green. Fractions are cut off by the int conversion.
    for (const double value : colour) {
        ones += "1 ";
        values += std::to_string(int(value)) + " ";
    }
    // libvips picks the encoder from the file name's extension, so the suffix alone decides the
    // format.
    const std::string file = std::string("p").append(suffix);
    int status = -1;
    run("vips black " + quoted(dir / "p.v") + " " + std::to_string(width) + " " +
            std::to_string(height) + " --bands " + std::to_string(colour.size()) +
            " && vips linear " + quoted(dir / "p.v") + " " + quoted(dir / file) + " '" + ones +
            "' '" + values + "' --uchar",
        &status);
    EXPECT_EQ(status, 0);
    std::string bytes = readFile(dir / file);
    if (!texts.empty()) {
        std::string chunks;
        // In a tEXt chunk a zero byte separates the keyword from its text.
        for (const auto& [key, value] : texts) chunks += chunk("tEXt", key + '\0' + value);
        // The signature takes 8 bytes and the IHDR chunk 25 (4 length, 4 type, 13 data, 4
        // checksum), so the text goes in at byte 33, ahead of the pixel data. This holds for PNG
        // alone; texts must stay empty for other suffixes.
        bytes.insert(8 + 25, chunks);
    }
    return bytes;
}

struct Decoded {
    int width = 0, height = 0;
    // -1 lies outside the range of a pixel, so a colour that was not read passes for neither red
    // nor green.
    double red = -1, green = -1;
    std::map<std::string, std::string> texts;
};

// What a picture shows: its size, the red and green of its middle, its PNG text chunks.
std::optional<Decoded> decode(const std::string& bytes) {
    const TempDir dir;
    writeFile(dir / "picture", bytes);
    int status = -1;
    const std::string header =
        run("vipsheader -a " + quoted(dir / "picture") + " 2>/dev/null", &status);
    if (status != 0) return std::nullopt;
    Decoded d;
    std::istringstream lines(header);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon), value = line.substr(colon + 2);
        if (name == "width") d.width = std::stoi(value);
        if (name == "height") d.height = std::stoi(value);
        // libvips names a text chunk like png-comment-0-Thumb::URI. The prefix is 12 characters
        // long, so the search from there finds the dash after the index, and what follows it is
        // the keyword.
        if (name.starts_with("png-comment-")) d.texts[name.substr(name.find('-', 12) + 1)] = value;
    }
    // The middle keeps clear of edge effects; for a 256 × 128 picture it is the point 128, 64.
    std::istringstream point(run("vips getpoint " + quoted(dir / "picture") + " " +
                                     std::to_string(d.width / 2) + " " +
                                     std::to_string(d.height / 2),
                                 &status));
    // Two numbers must be read, so a picture with a single band counts as undecodable here.
    if (status != 0 || !(point >> d.red >> d.green)) return std::nullopt;
    return d;
}

// The margins leave room for the small colour shifts of lossy formats such as JPEG.
bool isRed(const Decoded& d) {
    return d.red > 200 && d.green < 50;
}
bool isGreen(const Decoded& d) {
    return d.green > 200 && d.red < 50;
}

// A PNG of a few hundred bytes whose header declares 30,000 × 30,000 pixels: its one IDAT holds
// the start of a deflate stream of zeros, as a decompression bomb does.
std::string pngBomb() {
    const std::uint32_t side = 30000;
    std::string header;
    // 30000 is 0x7530, written as 00 00 75 30, once for the width and once for the height. At
    // three bytes a pixel the declared picture would fill about 2.7 GB.
    for (int i = 3; i >= 0; --i) header += char((side >> (8 * i)) & 0xff);
    for (int i = 3; i >= 0; --i) header += char((side >> (8 * i)) & 0xff);
    // The length is given because the string contains zero bytes, at the first of which the plain
    // constructor would stop.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    std::string zeros(1 << 20, '\0');
    // compress2 reads size as the room available and writes back the length used, so the buffer
    // starts at the worst case and is trimmed afterwards. The 1 MiB of zeros is far less than the
    // header promises, but enough to start decoding.
    uLongf size = compressBound(zeros.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
              reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9);
    packed.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) +
           chunk("IEND", "");
}

// A server with the page on, the real helper, a store of its own in a temporary folder and a
// paired token. Tests override single settings afterwards, such as the helper or the store.
struct Fixture : ServerFixture {
    Fixture() {
        server->setWebPage(true);
        server->setThumbnailer(THUMBNAILER);
        server->setThumbnailStore(cache.path() / "thumbnails");
        token = pair();
    }
    // The path goes into the query as it stands, so tests use names that need no percent-encoding.
    Response thumb(const std::string& path, const std::string& size = "256") {
        return request(port(), "GET", "/api/thumb?path=" + path + "&size=" + size,
                       {{"x-transfer-token", token}});
    }
    bool infoAnswers() { return request(port(), "GET", "/api/info").status == 200; }
    // Computes where the store should keep a file's thumbnail: the MD5 of the resolved path's URI,
    // as a .png in the size's folder. The file must already exist, since canonical throws
    // otherwise.
    std::filesystem::path entryOf(const std::string& name, const char* folder = "large") {
        const std::string resolved = std::filesystem::canonical(share / name).string();
        return cache / "thumbnails" / folder /
               (transfercore::web::md5Hex(Thumbnails::fileUri(resolved)) + ".png");
    }
    TempDir cache;
    std::string token;
};

// Polls every 10 ms for up to 30 seconds. The condition is tested before the clock, so one that
// already holds returns at once, and a failure shows up as false instead of a hang.
template <typename Condition>
bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(ThumbnailNames, UrisAndDigestsAreTheDesktopsOwn) {
    // Between them the paths hold spaces, # and ?, UTF-8, a literal percent sign, punctuation that
    // may or may not need escaping, and bytes that are control characters or not valid UTF-8.
    const char* paths[] = {"/home/me/a.jpg", "/home/me/My Photos/2024 #1/été?.png",
                           "/srv/a%b;c[1]{x}|^`\"<>\\.jpg", "/x/!$&'()*+,-.:=@_~", "/\x01\x7f\xff"};
    for (const char* path : paths) {
        gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
        ASSERT_NE(uri, nullptr) << path;
        EXPECT_EQ(Thumbnails::fileUri(path), uri) << path;
        g_free(uri);
    }
    // Every length around the padding's block boundaries, against GLib's MD5.
    for (std::size_t length = 0; length < 300; ++length) {
        std::string text(length, '\0');
        // The bytes depend on the length as well as the position, so no text is merely a longer
        // copy of the one before. MD5 needs 9 bytes for padding and length: 55 bytes still fit one
        // 64-byte block, 56 need a second.
        for (std::size_t i = 0; i < length; ++i) text[i] = char(i * 7 + length);
        gchar* expected = g_compute_checksum_for_data(
            G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(text.data()), text.size());
        EXPECT_EQ(transfercore::web::md5Hex(text), expected) << length;
        g_free(expected);
    }
    // A published test value, so that the check does not rest on GLib alone.
    EXPECT_EQ(transfercore::web::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Thumbnailer, GivesUpTheNetworkAndFileOpensBeforeReadingAnything) {
#if !PELLORIN_HAVE_SECCOMP && !PELLORIN_HAVE_SANDBOX_INIT
    GTEST_SKIP() << "this build has no confinement for the helper";
#endif
    const transfercore::UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The verdict is the exit status alone. In a build without confinement the skip above has
    // already returned, so the probe is not started there.
    const auto probed = transfercore::sys::runChild(
        THUMBNAILER, {"probe"}, {}, nothing.get(),
        std::chrono::steady_clock::now() + std::chrono::seconds(60), 1024);
    EXPECT_EQ(probed.status, 0);
}

TEST(ChildProcess, AChildPastItsDeadlineOrItsOutputIsKilledAndReaped) {
    const transfercore::UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        std::chrono::milliseconds deadline;
        // Empty when the child gave no usable exit status: killed, stopped for its deadline or
        // output, or not started.
        std::optional<int> status;
        std::string output;
    };
    // The second case prints abc before it dies and still expects empty output: what a failed
    // child wrote is dropped. sleep runs past its 100 ms, and yes writes without end until it
    // passes the limit of 1 MiB.
    const Case cases[] = {
        {"/bin/sh", {"-c", "printf abc; exit 7"}, std::chrono::seconds(60), 7, "abc"},
        {"/bin/sh", {"-c", "printf abc; kill -9 $$"}, std::chrono::seconds(60), std::nullopt, ""},
        {"/bin/sleep", {"60"}, std::chrono::milliseconds(100), std::nullopt, ""},
        {"/usr/bin/yes", {}, std::chrono::seconds(60), std::nullopt, ""},
        {"/nonexistent/program", {}, std::chrono::seconds(60), std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto ran =
            transfercore::sys::runChild(c.program, c.arguments, {}, nothing.get(),
                                        std::chrono::steady_clock::now() + c.deadline, 1 << 20);
        EXPECT_EQ(ran.status, c.status) << c.program;
        EXPECT_EQ(ran.output, c.output) << c.program;
    }
    // Reaped: no child of this process is left, not even a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // With a child still running waitpid would return 0, and with a zombie its pid; ECHILD says
    // that there is none at all.
    EXPECT_EQ(errno, ECHILD);
}

TEST(Thumbnails, OnlyWithThePageOnAndAToken) {
    Fixture fixture;
    writeFile(fixture.share / "a.png", picture(40, 30, {0, 255, 0}, ".png"));
    // This success comes first so that each refusal below can be put down to the one thing
    // changed: no token, an unsupported size, a missing file, the page switched off.
    EXPECT_EQ(fixture.thumb("a.png").status, 200);
    EXPECT_EQ(request(fixture.port(), "GET", "/api/thumb?path=a.png&size=256").status, 401);
    EXPECT_EQ(fixture.thumb("a.png", "300").status, 400);
    EXPECT_EQ(fixture.thumb("missing.png").status, 404);
    fixture.server->setWebPage(false);
    const Response off = fixture.thumb("a.png");
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(off.body, R"({"error":"Not found"})");
}

TEST(Thumbnails, PicturesOfEachKindAtBothSizes) {
    Fixture fixture;
    // The last entry is a JPEG with a .txt name: the kind has to be found from the content, not
    // from the extension.
    const std::pair<const char*, const char*> kinds[] = {
        {"p.jpg", ".jpg"}, {"p.png", ".png"},   {"p.webp", ".webp"}, {"p.gif", ".gif"},
        {"p.tif", ".tif"}, {"p.heic", ".heic"}, {"p.avif", ".avif"}, {"named-wrongly.txt", ".jpg"}};
    for (const auto& [name, suffix] : kinds) {
        // The picture is twice as wide as high and larger than both sizes, so both requests must
        // shrink it: to 256 × 128 and to 1024 × 512.
        writeFile(fixture.share / name, picture(2000, 1000, {0, 255, 0}, suffix));
        for (const auto& [size, side] : {std::pair{"256", 256}, std::pair{"1024", 1024}}) {
            const Response answer = fixture.thumb(name, size);
            ASSERT_EQ(answer.status, 200) << name << " " << size << " " << answer.body;
            const auto shown = decode(answer.body);
            ASSERT_TRUE(shown) << name;
            EXPECT_EQ(shown->width, side) << name;
            EXPECT_EQ(shown->height, side / 2) << name;
            EXPECT_TRUE(isGreen(*shown)) << name;
            EXPECT_TRUE(shown->texts.empty()) << "the computer's paths stay on the computer";
            const std::string type = answer.headers.at("content-type");
            EXPECT_TRUE(type == "image/jpeg" || type == "image/png" || type == "image/webp");
        }
    }
}

TEST(Thumbnails, HostileFilesCostOnlyTheirOwnThumbnail) {
    Fixture fixture;
    const std::string jpeg = picture(1200, 900, {0, 255, 0}, ".jpg");
    // Half a JPEG keeps its header but loses pixel data, so it looks sound until it is decoded.
    // The SVG is well formed and is expected to be refused all the same.
    const std::pair<const char*, std::string> files[] = {
        {"bomb.png", pngBomb()},
        {"truncated.jpg", jpeg.substr(0, jpeg.size() / 2)},
        {"notes.jpg", "just some text, not a picture\n"},
        {"drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>"},
        {"empty.png", ""},
    };
    // The bomb has to be small on disk, so that its refusal cannot be put down to the size of the
    // file.
    ASSERT_LT(files[0].second.size(), 8192u);
    for (const auto& [name, bytes] : files) {
        writeFile(fixture.share / name, bytes);
        const Response answer = fixture.thumb(name);
        EXPECT_TRUE(answer.status == 415 || answer.status == 422) << name << " " << answer.status;
        EXPECT_TRUE(answer.json().contains("error")) << name;
        EXPECT_TRUE(fixture.infoAnswers()) << name;
    }
    // The same bytes whose first half was refused above, now whole: the failures before it leave
    // the thumbnailer working.
    writeFile(fixture.share / "fine.jpg", jpeg);
    EXPECT_EQ(fixture.thumb("fine.jpg").status, 200);
}

TEST(Thumbnails, AHelperKilledMidWorkCostsOnlyThatThumbnail) {
    Fixture fixture;
    TempDir scratch;
    // It starts its answer, says it is at work, and is killed by SIGKILL when the test says so:
    // by its own hand, so that the test never signals a pid that may since be another process's.
    const std::string dir = scratch.path().string();
    const auto dying = scratch / "dying-thumbnailer";
    writeFile(dying, "#!/bin/sh\nprintf 'PNG '\n/usr/bin/touch " + dir + "/working\n" +
                         "while [ ! -e " + dir + "/go ]; do /bin/sleep 0.01; done\nkill -9 $$\n");
    ::chmod(dying.c_str(), 0700);
    writeFile(fixture.share / "a.jpg", picture(64, 64, {0, 255, 0}, ".jpg"));
    fixture.server->setThumbnailer(dying);
    // The request blocks until the helper ends, so it runs on another thread while this one
    // watches for the marker and then lets the helper die.
    auto answer = std::async(std::launch::async, [&] { return fixture.thumb("a.jpg"); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(scratch / "working"); }));
    // Asked while the helper is known to be stuck, since it waits for the file "go" that is
    // written next.
    EXPECT_TRUE(fixture.infoAnswers());
    writeFile(scratch / "go", "");
    const Response killed = answer.get();
    // The helper had already begun its answer with "PNG ", so this also shows that a partial
    // answer is not passed on as a picture.
    EXPECT_EQ(killed.status, 422);
    EXPECT_TRUE(killed.json().contains("error"));
    fixture.server->setThumbnailer(THUMBNAILER);
    // The same file succeeds with the real helper, so the earlier failure was not remembered
    // against it.
    EXPECT_EQ(fixture.thumb("a.jpg").status, 200);
}

TEST(Thumbnails, NoMoreHelpersRunAtOnceThanTheBoundAndTheRestWaitTheirTurn) {
    Fixture fixture;
    TempDir scratch;
    const int bound = Thumbnails::maxHelpers();
    // Each helper counts those running as it starts, then waits to be let go and answers "not a
    // picture".
    const std::string dir = scratch.path().string();
    const auto held = scratch / "held-thumbnailer";
    // Each helper leaves a marker named after its pid before it counts. If too many overlap, the
    // last to leave its marker sees them all and creates "over". The marker is removed before the
    // exit, so a finished helper is not counted against the next one.
    writeFile(held, "#!/bin/sh\n/usr/bin/touch " + dir + "/running.$$\n" + "n=$(/bin/ls " + dir +
                        " | /bin/grep -c '^running')\n" + "[ \"$n\" -gt " + std::to_string(bound) +
                        " ] && /usr/bin/touch " + dir + "/over\n" + "while [ ! -e " + dir +
                        "/release ]; do /bin/sleep 0.01; done\n" + "/bin/rm " + dir +
                        "/running.$$\nexit 2\n");
    ::chmod(held.c_str(), 0700);
    fixture.server->setThumbnailer(held);
    writeFile(fixture.share / "a.jpg", picture(16, 16, {0, 255, 0}, ".jpg"));
    const auto running = [&] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
            n += entry.path().filename().string().starts_with("running");
        }
        return n;
    };
    std::vector<std::future<Response>> answers;
    // Three requests more than there are places: with a bound of 4, seven would be sent and three
    // would have to wait.
    for (int i = 0; i < bound + 3; ++i) {
        answers.push_back(std::async(std::launch::async, [&] { return fixture.thumb("a.jpg"); }));
    }
    ASSERT_TRUE(eventually([&] { return running() == bound; }));
    // All the places are taken at this moment, yet a request that needs no helper is answered.
    EXPECT_TRUE(fixture.infoAnswers());
    // The file stays in place, so helpers that start later for the waiting requests pass straight
    // through their loop.
    writeFile(scratch / "release", "");
    // Exit status 2 reaches the client as 415, where a killed helper gives 422. The waiting
    // requests get the same answer as the first ones: they are delayed, not turned away.
    for (auto& answer : answers) EXPECT_EQ(answer.get().status, 415);
    EXPECT_FALSE(std::filesystem::exists(scratch / "over"));
}

TEST(Thumbnails, AFileSwappedForALinkNeverShowsWhatIsOutside) {
    Fixture fixture;
    TempDir outside;
    // No store: every request opens the file again, which is what the swapping aims at.
    fixture.server->setThumbnailStore({});
    writeFile(outside / "secret.png", picture(64, 64, {255, 0, 0}, ".png"));
    writeFile(fixture.share / "inside.png", picture(64, 64, {0, 255, 0}, ".png"));
    std::filesystem::create_symlink(outside / "secret.png", fixture.share / "link.png");
    // A link that already points outside is refused before any race is tried.
    EXPECT_EQ(fixture.thumb("link.png").status, 404);

    const std::string green = readFile(fixture.share / "inside.png");
    // The same file always gives the same thumbnail: any other answer showed something else.
    const Response inside = fixture.thumb("inside.png");
    ASSERT_EQ(inside.status, 200) << inside.body;
    const auto shownInside = decode(inside.body);
    ASSERT_TRUE(shownInside && isGreen(*shownInside));
    // Both states are made as quickly (a link each: a hard one to a green file, a symbolic one
    // to the red one), so each is in place about half the time.
    writeFile(outside / "green.png", green);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; !done; ++i) {
            const auto next = fixture.share / ".next";
            // Neither kind of link can be created over an existing name, so the spare name is
            // cleared first; removing a name that is absent is no error.
            std::filesystem::remove(next);
            if (i % 2) {
                std::filesystem::create_symlink(outside / "secret.png", next);
            } else {
                std::filesystem::create_hard_link(outside / "green.png", next);
            }
            // The rename replaces photo.png in one step, so after the first round the name is
            // never absent, and a request meets either the green file or the link.
            std::filesystem::rename(next, fixture.share / "photo.png");
        }
    });
    int shown = 0, refused = 0;
    // Runs until both outcomes have been seen 20 times, so that the race is really exercised, with
    // 5000 requests as the limit if one of them stays rare.
    for (int i = 0; i < 5000 && (shown < 20 || refused < 20); ++i) {
        const Response answer = fixture.thumb("photo.png");
        if (answer.status == 200) {
            ++shown;
            // Compared byte for byte with the thumbnail of the identical file inside, which is
            // stricter than looking at the colour.
            ASSERT_EQ(answer.body, inside.body) << "a thumbnail of the file outside was sent";
        } else {
            ++refused;
            EXPECT_EQ(answer.status, 404) << answer.body;
        }
    }
    done = true;
    swapper.join();
    EXPECT_GE(shown, 20);
    EXPECT_GE(refused, 20);
}

// A link put in place of the store's size folder leads nowhere: nothing is written through it,
// and an entry placed where it points is not used.
TEST(Thumbnails, TheStoreIsNotFollowedThroughALink) {
    Fixture fixture;
    writeFile(fixture.share / "photo.jpg", picture(600, 400, {0, 255, 0}, ".jpg"));
    const std::filesystem::path elsewhere = fixture.cache / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(fixture.cache / "thumbnails");
    // The link must be there before the first request, so that the server meets it in place of a
    // folder it would otherwise make itself.
    std::filesystem::create_directory_symlink(elsewhere, fixture.cache / "thumbnails" / "large");
    const auto entry = fixture.entryOf("photo.jpg");
    const std::string resolved = std::filesystem::canonical(fixture.share / "photo.jpg").string();
    struct stat info;
    ASSERT_EQ(::stat(resolved.c_str(), &info), 0);
    // The path leads through the link, so the entry lands in elsewhere. Its URI and modification
    // time are right, which would be enough for reuse in a real folder; the link is the one reason
    // to refuse it.
    writeFile(entry, picture(128, 80, {255, 0, 0}, ".png",
                             {{"Thumb::URI", Thumbnails::fileUri(resolved)},
                              {"Thumb::MTime", std::to_string(info.st_mtime)}}));
    const Response answer = fixture.thumb("photo.jpg");
    ASSERT_EQ(answer.status, 200);
    const auto shown = decode(answer.body);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(isRed(*shown));
    EXPECT_EQ(shown->width, 256);
    // The one file is the planted entry; a second would mean that the new thumbnail, or a leftover
    // of writing it, had gone through the link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), {}), 1);
}

TEST(Thumbnails, TheStoreIsReusedWhenCurrentAndRemadeWhenNot) {
    Fixture fixture;
    writeFile(fixture.share / "photo.jpg", picture(600, 400, {0, 255, 0}, ".jpg"));
    const Response first = fixture.thumb("photo.jpg");
    ASSERT_EQ(first.status, 200);
    const auto entry = fixture.entryOf("photo.jpg");
    ASSERT_TRUE(std::filesystem::exists(entry));
    struct stat info;
    ASSERT_EQ(::stat(entry.c_str(), &info), 0);
    // The mask drops the file type bits. Entry and folder are open to their owner alone, as they
    // show what private pictures contain.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(entry.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::string resolved = std::filesystem::canonical(fixture.share / "photo.jpg").string();
    // From here on info describes the photo, no longer the store; the size check and the stale
    // times below depend on that.
    ASSERT_EQ(::stat(resolved.c_str(), &info), 0);
    const std::string mtime = std::to_string(info.st_mtime);
    auto stored = decode(readFile(entry));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->texts.at("Thumb::URI"), Thumbnails::fileUri(resolved));
    EXPECT_EQ(stored->texts.at("Thumb::MTime"), mtime);
    EXPECT_EQ(stored->texts.at("Thumb::Size"), std::to_string(info.st_size));
    EXPECT_EQ(stored->width, 256);

    // The file manager's entry, red so it shows where the answer came from.
    const std::string uri = Thumbnails::fileUri(resolved);
    // It has no Thumb::Size, and its shape differs from the photo's. It must be accepted all the
    // same: the URI and the time decide.
    writeFile(entry, picture(128, 80, {255, 0, 0}, ".png",
                             {{"Thumb::URI", uri}, {"Thumb::MTime", mtime}}));
    const auto reused = decode(fixture.thumb("photo.jpg").body);
    ASSERT_TRUE(reused);
    EXPECT_TRUE(isRed(*reused));
    // The stored picture is sent at its own 128 pixels, not enlarged to the 256 asked for.
    EXPECT_EQ(reused->width, 128);

    // Stale, corrupt, or not a thumbnail of this file: made again from the file.
    const std::string staleEntries[] = {
        picture(128, 80, {255, 0, 0}, ".png",
                {{"Thumb::URI", uri}, {"Thumb::MTime", std::to_string(info.st_mtime - 1)}}),
        picture(128, 80, {255, 0, 0}, ".png", {{"Thumb::URI", uri + "x"}, {"Thumb::MTime", mtime}}),
        picture(128, 80, {255, 0, 0}, ".png", {{"Thumb::URI", uri}}),
        picture(128, 80, {255, 0, 0}, ".png", {{"Thumb::URI", uri}, {"Thumb::MTime", mtime}})
            .substr(0, 120),
        picture(128, 80, {255, 0, 0}, ".jpg"),
        "not a png at all",
        picture(400, 80, {255, 0, 0}, ".png", {{"Thumb::URI", uri}, {"Thumb::MTime", mtime}}),
    };
    // In order, the entries are a second too old, for another URI, without a time, cut off after
    // 120 bytes, a JPEG under a .png name, plain text, and 400 pixels wide where this folder holds
    // at most 256. All the pictures are red, so a green answer must come from the photo.
    for (std::size_t i = 0; i < std::size(staleEntries); ++i) {
        // Each round overwrites the good entry that the round before had made, so every bad entry
        // is met afresh.
        writeFile(entry, staleEntries[i]);
        const Response answer = fixture.thumb("photo.jpg");
        ASSERT_EQ(answer.status, 200) << i;
        const auto shown = decode(answer.body);
        ASSERT_TRUE(shown) << i;
        EXPECT_TRUE(isGreen(*shown)) << i;
        // The answer alone could be right while the bad entry stayed behind, so the store is read
        // again as well.
        const auto remade = decode(readFile(entry));
        ASSERT_TRUE(remade) << i;
        EXPECT_EQ(remade->texts.at("Thumb::MTime"), mtime) << i;
        EXPECT_TRUE(isGreen(*remade)) << i;
    }

    // The viewer's size lives in the standard's xx-large folder.
    ASSERT_EQ(fixture.thumb("photo.jpg", "1024").status, 200);
    const auto large = decode(readFile(fixture.entryOf("photo.jpg", "xx-large")));
    ASSERT_TRUE(large);
    // The photo is 600 pixels wide, less than the 1024 asked for, and keeps its size.
    EXPECT_EQ(large->width, 600);
}
