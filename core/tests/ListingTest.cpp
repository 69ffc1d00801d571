// Folder listings and folder trees on a real server, and the name order they share.
#include "config.h"
#include "http/JsonText.hpp"
#include "share/Collation.hpp"
#include "share/Paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <thread>

#include "TestSupport.hpp"
#include "Unprivileged.hpp"
#include "transfercore/HTTPResponse.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::request;
using testsupport::ServerFixture;
using testsupport::writeFile;
using transfercore::NameOrder;

namespace {

struct Shared : ::testing::Test {
    Shared() : token(fixture.pair()) {}

    json get(const std::string& target) {
        const auto answer = request(fixture.port(), "GET", target, {{"X-Transfer-Token", token}});
        EXPECT_EQ(answer.status, 200) << target << " " << answer.body;
        return answer.json();
    }
    std::vector<std::string> names(const std::string& target) {
        std::vector<std::string> out;
        const json listing = get(target);
        for (const auto& entry : listing["entries"]) out.push_back(entry["name"]);
        return out;
    }
    std::vector<std::string> treePaths(const json& tree) {
        std::vector<std::string> out;
        for (const auto& file : tree["files"]) out.push_back(file["path"]);
        return out;
    }
    // Creates an empty file without the cost of a stream (the limits need many of them).
    static void touch(const fs::path& file) {
        ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    }

    ServerFixture fixture;
    std::string token;
};

std::vector<std::string> sortedByKey(const NameOrder& order, std::vector<std::string> names) {
    std::stable_sort(names.begin(), names.end(),
                     [&](const auto& a, const auto& b) { return order.key(a) < order.key(b); });
    return names;
}

}  // namespace

TEST(NameOrder, IgnoresCaseButNotLettersAndFollowsTheLocale) {
    const NameOrder root("");
    EXPECT_EQ(sortedByKey(root, {"Banana.txt", "apple.txt", "file2", "file10", "Éclair", "eclair"}),
              (std::vector<std::string>{"apple.txt", "Banana.txt", "eclair", "Éclair", "file10",
                                        "file2"}));
    EXPECT_EQ(root.key("README"), root.key("readme"));
    EXPECT_NE(root.key("resume"), root.key("résumé"));
    // Swedish puts ä after z; German sorts it with a.
    EXPECT_EQ(sortedByKey(NameOrder("sv"), {"ä", "z", "a"}),
              (std::vector<std::string>{"a", "z", "ä"}));
    EXPECT_EQ(sortedByKey(NameOrder("de"), {"ä", "z", "b"}),
              (std::vector<std::string>{"ä", "b", "z"}));
    // Names that are not UTF-8 still get a key, ordered like their repaired text.
    EXPECT_EQ(root.key("bad\xff"), root.key("bad\xef\xbf\xbd"));
}

TEST(NameOrder, LocaleComesFromTheEnvironmentInPosixOrder) {
    EXPECT_EQ(NameOrder::localeFromEnvironment("sv_SE.UTF-8", "de_DE", "fr_FR"), "sv_SE");
    EXPECT_EQ(NameOrder::localeFromEnvironment("", "de_DE.UTF-8@euro", "fr_FR"), "de_DE");
    EXPECT_EQ(NameOrder::localeFromEnvironment(nullptr, nullptr, "fr_FR.utf8"), "fr_FR");
    EXPECT_EQ(NameOrder::localeFromEnvironment(nullptr, nullptr, "C.UTF-8"), "");
    EXPECT_EQ(NameOrder::localeFromEnvironment("POSIX", nullptr, "fr_FR"), "");
    EXPECT_EQ(NameOrder::localeFromEnvironment(nullptr, nullptr, nullptr), "");
}

TEST(Listing, ModificationTimesInMillisecondsTowardZeroAndClamped) {
    const std::vector<std::pair<timespec, std::int64_t>> cases = {
        {{0, 0}, 0},
        {{1700000000, 123999999}, 1700000000123},
        {{-2, 999600000}, -1000},  // -1.0004 s
        {{-1, 999999999}, 0},
        {{-1, 500000000}, -500},
        {{INT64_MAX / 1000, 999000000}, INT64_MAX},
        {{INT64_MAX, 0}, INT64_MAX},
        {{INT64_MIN, 0}, INT64_MIN},
    };
    for (const auto& [time, millis] : cases) {
        EXPECT_EQ(transfercore::paths::milliseconds(time), millis) << time.tv_sec;
    }
}

TEST_F(Shared, FoldersFirstThenNamesWithoutRegardToCase) {
    for (const char* file : {"file2", "Banana.txt", "apple.txt", "file10"}) {
        writeFile(fixture.share / file, "x");
    }
    for (const char* folder : {"Zebra", "alpha"}) fs::create_directory(fixture.share / folder);
    EXPECT_EQ(names("/api/list"), (std::vector<std::string>{"alpha", "Zebra", "apple.txt",
                                                            "Banana.txt", "file10", "file2"}));
}

// A big folder is looked at, sorted and written in slices by several threads; the answer must
// still be the one stable sort of the folder's order gives, names that tie (they differ only
// in case) included.
TEST_F(Shared, ABigFolderListsInTheOrderOfOneStableSort) {
    const fs::path share = fixture.share.path();
    for (int i = 0; i < 12000; ++i) {
        const std::string number = std::to_string(i * 7919 % 12000);
        if (i % 5 == 0) {
            fs::create_directory(share / ("Folder " + number));
        } else {
            touch(share / ("file " + number));
            if (i % 3 == 0) touch(share / ("FILE " + number));
        }
    }
    std::vector<std::pair<bool, std::string>> expected;  // (folder, name) in the folder's order
    for (const auto& entry : fs::directory_iterator(share)) {
        expected.emplace_back(entry.is_directory(), entry.path().filename().string());
    }
    const NameOrder& order = NameOrder::user();
    std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first;
        return order.key(a.second) < order.key(b.second);
    });

    const json listing = get("/api/list");
    ASSERT_EQ(listing["entries"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json& entry = listing["entries"][i];
        ASSERT_EQ(entry["name"], expected[i].second) << "at " << i;
        ASSERT_EQ(entry["dir"], expected[i].first) << "at " << i;
    }
}

// Helper threads are shared by all requests: many big listings at once cost a bounded number
// of them (and their memory) rather than a few each.
TEST_F(Shared, ManyBigListingsAtOnceShareOneBoundOnHelpers) {
    for (int i = 0; i < 20000; ++i) touch(fixture.share.path() / testsupport::numbered("f", i));
    constexpr int clients = 24;
    // Phones of their own: one phone's big listings take their turns one after another.
    std::vector<std::string> tokens;
    for (int c = 0; c < clients; ++c) tokens.push_back(fixture.pair("phone " + std::to_string(c)));
    const int before = testsupport::threadsOfThisProcess();
    std::atomic<bool> done = false;
    int most = before;
    std::thread sampler([&] {
        while (!done) {
            most = std::max(most, testsupport::threadsOfThisProcess());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> phones;
    for (int c = 0; c < clients; ++c) {
        phones.emplace_back([&, c] {
            for (int r = 0; r < 3; ++r) {
                EXPECT_EQ(request(fixture.port(), "GET", "/api/list",
                                  {{"X-Transfer-Token", tokens[c]}})
                              .status,
                          200);
            }
        });
    }
    for (std::thread& phone : phones) phone.join();
    done = true;
    sampler.join();
    // Each request has its client and its worker here; helpers come on top, one per core (and
    // a few threads of slack for a pool that is still shrinking from before).
    const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    EXPECT_LE(most, before + 1 + 2 * clients + cores + 8);
}

// The records of a big listing are made on helper threads; once it is answered their memory
// goes back to the system rather than staying with the allocator's pools.
TEST_F(Shared, BigListingsGiveTheirMemoryBack) {
    SKIP_MEMORY_CHECK_UNDER_SANITIZERS();
#if !PELLORIN_HAVE_MALLOC_TRIM
    GTEST_SKIP() << "glibc keeps freed memory in its pools unless malloc_trim is called";
#endif
    for (int i = 0; i < 60000; ++i) touch(fixture.share.path() / testsupport::numbered("f", i));
    get("/api/list");  // the server's own lasting memory, whatever it is, is taken now
    const std::int64_t before = testsupport::residentKiB();
    // The phones read the answers into a buffer of their own, so that only the server's memory
    // is measured.
    const std::string ask = "GET /api/list HTTP/1.1\r\nX-Transfer-Token: " + token + "\r\n\r\n";
    std::vector<std::thread> phones;
    std::atomic<std::size_t> received = 0;
    for (int c = 0; c < 6; ++c) {
        phones.emplace_back([&] {
            const int fd = testsupport::connectTo(fixture.port());
            ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
            char buffer[65536];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += n;
            ::close(fd);
        });
    }
    for (std::thread& phone : phones) phone.join();
    EXPECT_GT(received, 6u * 60000 * 50);
    EXPECT_LT(testsupport::residentKiB() - before, 16 * 1024);
}

TEST_F(Shared, WhatAListingShowsOfEachKindOfEntry) {
    const fs::path share = fixture.share.path();
    fs::create_directory(share / "Photos");
    writeFile(share / "Photos" / "a.jpg", "12345");
    writeFile(share / "notes.txt", "abc");
    fs::create_directory(share / ".incoming");
    writeFile(share / ".hidden", "h");
    fs::create_symlink(share / "notes.txt", share / "link.txt");
    fs::create_directory_symlink(share / "Photos", share / "Pictures");
    fs::create_directory_symlink("/etc", share / "etc");
    fs::create_symlink("/etc/passwd", share / "hostname");
    fs::create_symlink(share / "gone", share / "dangling");
    writeFile(share / "bad\xff name.txt", "!");
    const timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (share / "notes.txt").c_str(), times, 0), 0);

    const json listing = get("/api/list");
    EXPECT_EQ(listing["path"], "");
    std::map<std::string, json> byName;
    for (const auto& entry : listing["entries"]) byName[entry["name"]] = entry;
    EXPECT_EQ(byName.size(), 5u) << listing.dump();

    EXPECT_EQ(byName["Photos"]["dir"], true);
    EXPECT_EQ(byName["Photos"]["size"], 0);
    EXPECT_EQ(byName["Pictures"]["dir"], true);
    EXPECT_EQ(
        byName["notes.txt"],
        json({{"name", "notes.txt"}, {"dir", false}, {"size", 3}, {"modified", 1600000000987}}));
    // A link to a file shows the target's size and time under the link's own name.
    EXPECT_EQ(byName["link.txt"]["size"], 3);
    EXPECT_EQ(byName["link.txt"]["modified"], 1600000000987);
    // A name that is not UTF-8 is shown repaired, and the rest of the answer stays whole.
    EXPECT_EQ(byName["bad\xef\xbf\xbd name.txt"]["size"], 1);

    EXPECT_EQ(names("/api/list?path=Pictures"), std::vector<std::string>{"a.jpg"});
}

TEST_F(Shared, AFolderOfHiddenEntriesListsNothing) {
    fs::create_directory(fixture.share / "Only");
    writeFile(fixture.share / "Only" / ".DS_Store", "x");
    fs::create_directory(fixture.share / "Only" / ".incoming");
    EXPECT_EQ(get("/api/list?path=Only")["entries"], json::array());
    EXPECT_EQ(get("/api/tree?path=Only"),
              json({{"path", "Only"}, {"files", json::array()}, {"truncated", false}}));
}

TEST(ListingPermissions, UnreadableAttributesListAsZeroAndUnreadableFoldersFail) {
    EXPECT_WITHOUT_ROOT([] {
        ServerFixture fixture;
        const std::string token = fixture.pair();
        fs::create_directory(fixture.share / "Locked");
        writeFile(fixture.share / "Locked" / "a.txt", "abc");
        fs::create_directory(fixture.share / "Closed");
        fs::permissions(fixture.share / "Locked", fs::perms::owner_read);  // not searchable
        fs::permissions(fixture.share / "Closed", fs::perms::owner_exec);  // not readable
        const auto get = [&](const char* target) {
            return request(fixture.port(), "GET", target, {{"X-Transfer-Token", token}});
        };
        const auto locked = get("/api/list?path=Locked");
        const auto closed = get("/api/list?path=Closed");
        const auto tree = get("/api/tree?path=Closed");
        const bool ok =
            locked.json() ==
                json({{"path", "Locked"},
                      {"entries",
                       {{{"name", "a.txt"}, {"dir", false}, {"size", 0}, {"modified", 0}}}}}) &&
            closed.status == 500 &&
            closed.json() == json({{"error", "Couldn't read that folder"}}) &&
            tree.json() ==
                json({{"path", "Closed"}, {"files", json::array()}, {"truncated", false}});
        if (!ok) std::fprintf(stderr, "%s\n%s\n", locked.raw.c_str(), closed.raw.c_str());
        return ok;
    });
}

TEST_F(Shared, TreeWalksDepthFirstInNameOrderUnderTheAskedPath) {
    const fs::path share = fixture.share.path();
    writeFile(share / "apple.txt", "a");
    writeFile(share / "cherry.txt", "cc");
    fs::create_directories(share / "Banana" / ".incoming");
    writeFile(share / "Banana" / "x.txt", "xxx");
    writeFile(share / "Banana" / ".incoming" / "y.part", "y");
    writeFile(share / ".hidden.txt", "h");
    fs::create_symlink("/etc/passwd", share / "hostname");
    // A link back to the shared folder: every real folder is read once, so the answer ends.
    fs::create_directory_symlink(share, share / "Banana" / "loop");

    const json tree = get("/api/tree");
    EXPECT_EQ(tree, json({{"path", ""},
                          {"files",
                           {{{"path", "apple.txt"}, {"size", 1}},
                            {{"path", "Banana/x.txt"}, {"size", 3}},
                            {{"path", "cherry.txt"}, {"size", 2}}}},
                          {"truncated", false}}));
    // Asked from below, the same link reaches the shared folder's files once, under its name.
    EXPECT_EQ(treePaths(get("/api/tree?path=Banana")),
              (std::vector<std::string>{"Banana/loop/apple.txt", "Banana/loop/cherry.txt",
                                        "Banana/x.txt"}));
}

TEST_F(Shared, TreeReadsThirtyTwoLevelsDown) {
    fs::path folder = fixture.share / "Deep";
    for (int depth = 0; depth <= 33; ++depth) {
        fs::create_directory(folder);
        writeFile(folder / ("at" + std::to_string(depth)), "x");
        folder /= "d";
    }
    const json tree = get("/api/tree?path=Deep");
    const auto found = treePaths(tree);
    ASSERT_EQ(found.size(), 33u);
    EXPECT_EQ(found.front(), "Deep/at0");
    EXPECT_TRUE(found.back().ends_with("/at32")) << found.back();
    EXPECT_EQ(tree["truncated"], false);
}

TEST_F(Shared, TreeStopsAtTwentyThousandFiles) {
    const fs::path many = fixture.share / "Many";
    fs::create_directory(many);
    char name[16];
    for (int i = 0; i < 20000; ++i) {
        std::snprintf(name, sizeof name, "f%05d", i);
        touch(many / name);
    }
    touch(many / ".zzz");  // hidden names never count
    json tree = get("/api/tree?path=Many");
    EXPECT_EQ(tree["files"].size(), 20000u);
    EXPECT_EQ(tree["truncated"], false);

    touch(many / "zzz");
    tree = get("/api/tree");
    EXPECT_EQ(tree["files"].size(), 20000u);
    EXPECT_EQ(tree["truncated"], true);
    EXPECT_EQ(tree["files"].back()["path"], "Many/f19999");
}

TEST(JsonText, StringsReadExactlyAsTheResponseWriterWritesThem) {
    const std::vector<std::string> cases = {
        "",
        "plain name.txt",
        "Photos/2019",
        "quote\" and back\\slash",
        "\b\t\n\f\r",
        std::string("\x00\x01\x1f\x7f", 4),
        "Zürich ✓ 😀",
        "bad\xff",
        "cut \xc3",
        "surrogate \xed\xa0\x80 end",
        "overlong \xc0\xaf",
    };
    for (const auto& text : cases) {
        std::string written;
        transfercore::jsontext::appendString(written, text);
        EXPECT_EQ(written, transfercore::HTTPResponse::serialize(text)) << text;
    }
    std::string numbers;
    for (std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, INT64_MAX, INT64_MIN}) {
        transfercore::jsontext::appendInteger(numbers, value);
        numbers += ' ';
    }
    EXPECT_EQ(numbers, "0 -1 9223372036854775807 -9223372036854775808 ");
}
