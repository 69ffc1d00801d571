// Hostile paths against the reading endpoints: nothing outside the shared folder and no hidden
// name may ever be listed or sent, however the path is spelled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "TestSupport.hpp"
#include "platform/Beneath.hpp"

using testsupport::request;
using testsupport::ServerFixture;
using testsupport::TempDir;
using testsupport::writeFile;
namespace beneath = transfercore::beneath;

namespace {

// Each test gets its own folder outside the share, its own server and its own token. The share
// holds one readable file, a hidden folder, and two links leading out, one to a folder and one to
// a file. The file outside contains SECRET in capitals, which no name in the share contains, so
// finding that word in an answer means the contents were sent.
struct Traversal : ::testing::Test {
    void SetUp() override {
        writeFile(outside / "secret.txt", "SECRET");
        std::filesystem::create_directories(fixture.share / "Photos");
        std::filesystem::create_directories(fixture.share / ".hidden");
        writeFile(fixture.share / "Photos" / "a.jpg", "jpeg");
        // This name is what "secret%00.txt" would become if the path were cut at the NUL byte. Its
        // text then shows up in the answer, where the "not the one" check catches it.
        writeFile(fixture.share / "secret", "not the one asked for");
        writeFile(fixture.share / ".hidden" / "h.txt", "hidden");
        std::filesystem::create_directory_symlink(outside.path(), fixture.share / "out");
        std::filesystem::create_symlink(outside / "secret.txt", fixture.share / "s.txt");
        token = fixture.pair();
    }

    // The path goes into the query without any encoding, so "%2e%2e" or "%00" reaches the server
    // exactly as the table spells it. A caller needing an escape must write it out.
    testsupport::Response get(const std::string& endpoint, const std::string& rawPath) {
        return request(fixture.port(), "GET", endpoint + "?path=" + rawPath,
                       {{"X-Transfer-Token", token}});
    }

    TempDir outside;
    ServerFixture fixture;
    std::string token;
};

// Runs the body once with the kernel's check (where there is one) and once with the walk.
template <typename Body>
void withEachBackend(const Body& body) {
    for (const bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walk" : "kernel");
        // The choice of backend belongs to no descriptor and outlasts the call, so it has to be
        // put back after the loop. A failed ASSERT in the body returns from the body alone, which
        // means the other backend still runs and the reset is still reached.
        beneath::forceWalk(walk);
        body();
    }
    beneath::forceWalk(false);
}

}  // namespace

TEST(Beneath, OpensPlainPathsAndRefusesLinksAndWaysOut) {
    TempDir outside;
    TempDir root;
    std::filesystem::create_directories(root / "a" / "b");
    writeFile(root / "a" / "b" / "f", "f");
    writeFile(root / "top", "top");
    writeFile(outside / "secret", "secret");
    // All but one of these links stay inside the root: "la" leads to a, "a/lf" to a/b/f and "a/up"
    // back to the root. Their targets exist, so a refusal below comes from the link itself and not
    // from a missing file.
    std::filesystem::create_directory_symlink(root / "a", root / "la");
    std::filesystem::create_symlink("b/f", root / "a" / "lf");
    std::filesystem::create_directory_symlink(outside.path(), root / "a" / "out");
    std::filesystem::create_directory_symlink("..", root / "a" / "up");
    const transfercore::UniqueFd rootFd = beneath::openRoot(root.path().string());
    ASSERT_TRUE(rootFd);

    // Several refused paths name something that is really there. "../<root name>/top" leaves the
    // root and comes back to the existing file, the absolute path names the same file, and "a//b",
    // "a/./b" and "a/b/" are other spellings of the folder a/b.
    const struct {
        std::string path;
        int flags;
        std::string opened;  // the entry below the root that is opened; empty when refused
    } cases[] = {
        {"top", O_RDONLY, "top"},
        {"a/b/f", O_RDONLY, "a/b/f"},
        {"a/b", O_RDONLY | O_DIRECTORY, "a/b"},
        {"", O_RDONLY | O_DIRECTORY, "."},
        {"la/b/f", O_RDONLY, ""},  // a link on the way, even to a place inside
        {"la", O_RDONLY | O_DIRECTORY, ""},
        {"a/lf", O_RDONLY, ""},  // a link at the end
        {"a/out/secret", O_RDONLY, ""},
        {"a/up/top", O_RDONLY, ""},
        {"../" + root.path().filename().string() + "/top", O_RDONLY, ""},
        {root.path().string() + "/top", O_RDONLY, ""},
        {"a//b", O_RDONLY | O_DIRECTORY, ""},
        {"a/./b", O_RDONLY | O_DIRECTORY, ""},
        {"a/b/", O_RDONLY | O_DIRECTORY, ""},
        {"missing", O_RDONLY, ""},
        {"top/x", O_RDONLY, ""},
    };
    withEachBackend([&] {
        for (const auto& c : cases) {
            const transfercore::UniqueFd fd = beneath::open(rootFd.get(), c.path, c.flags);
            ASSERT_EQ(fd.valid(), !c.opened.empty()) << c.path;
            if (!fd) continue;
            struct stat got, expected;
            ASSERT_EQ(::fstat(fd.get(), &got), 0);
            // The expected side uses lstat so that a link would be compared as itself and not as
            // its target. Inode numbers are unique only within one device, hence both fields are
            // compared.
            ASSERT_EQ(::lstat((root / c.opened).c_str(), &expected), 0);
            EXPECT_EQ(got.st_ino, expected.st_ino) << c.path;
            EXPECT_EQ(got.st_dev, expected.st_dev) << c.path;
        }
        struct stat info;
        EXPECT_TRUE(beneath::status(rootFd.get(), "a/b/f", info));
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_TRUE(beneath::status(rootFd.get(), "", info));
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_FALSE(beneath::status(rootFd.get(), "a/lf", info));
        EXPECT_FALSE(beneath::status(rootFd.get(), "la/b", info));
        // For "a/b/f" the result is a descriptor of a/b plus the last name, "f". Looking up "f"
        // relative to that descriptor shows it is the right folder. A link on the way, a leading
        // slash and ".." as the last name are each refused.
        const auto parent = beneath::openParent(rootFd.get(), "a/b/f");
        ASSERT_TRUE(parent);
        EXPECT_EQ(parent->name, "f");
        EXPECT_EQ(::faccessat(parent->folder.get(), "f", R_OK, 0), 0);
        EXPECT_FALSE(beneath::openParent(rootFd.get(), "la/b"));
        EXPECT_FALSE(beneath::openParent(rootFd.get(), "/top"));
        EXPECT_FALSE(beneath::openParent(rootFd.get(), "a/.."));
    });
}

TEST_F(Traversal, NoSpellingReachesOutsideOrHiddenNames) {
    // 400 stands for a path refused for its spelling, 404 for an acceptable one that leads to
    // nothing visible. Decoding happens once: "%252e%252e" becomes the name "%2e%2e" and gives
    // 404, while "%2e%2e" becomes ".." and gives 400. All three endpoints must agree on each row.
    const struct {
        std::string path;
        int status;
    } cases[] = {
        {"..", 400},
        {"../", 400},
        {"%2e%2e", 400},
        {"%2E%2E%2Fetc%2Fpasswd", 400},
        {"Photos/..", 400},
        {"Photos/../../etc/passwd", 400},
        {"Photos%2F..%2F..%2Fetc", 400},
        {"./Photos", 400},
        {".hidden/h.txt", 400},
        {"%2ehidden/h.txt", 400},
        {"..%5c..%5cetc", 400},          // a backslash is no separator: one name starting with "."
        {"%252e%252e/secret.txt", 404},  // double-encoded: the literal name "%2e%2e"
        {"a%5c..%5c..%5csecret.txt", 404},
        {"%e2%80%a4%e2%80%a4/secret.txt", 404},  // one-dot leaders, not dots
        {"%ef%bc%8e%ef%bc%8e/secret.txt", 404},  // fullwidth full stops
        {"out/secret.txt", 404},
        {"out", 404},
        {"s.txt", 404},
        {"//..//", 400},
        {"/etc/passwd", 404},    // leading slashes are dropped: a name inside the share
        {"secret%00.txt", 400},  // a NUL byte must not cut the name short
        {"secret%00", 400},
        {"%c0%ae%c0%ae/secret.txt", 400},  // overlong dots are not UTF-8: not decodable
        {std::string(5000, 'a'), 404},
        {"Photos/" + std::string(300, 'b') + ".jpg", 404},
    };
    for (const auto& c : cases) {
        for (const char* endpoint : {"/api/file", "/api/list", "/api/tree"}) {
            const auto answer = get(endpoint, c.path);
            EXPECT_EQ(answer.status, c.status) << endpoint << " " << c.path.substr(0, 60);
            EXPECT_EQ(answer.body.find("SECRET"), std::string::npos);
            // This also keeps error answers from echoing the path, since a refusal of
            // ".hidden/h.txt" that quoted it would fail here.
            EXPECT_EQ(answer.body.find("hidden"), std::string::npos);
            EXPECT_EQ(answer.body.find("not the one"), std::string::npos);
        }
    }
    // A server that refused everything would meet most of the checks above; this read shows that
    // the token works and ordinary files are still served.
    EXPECT_EQ(get("/api/file", "Photos/a.jpg").body, "jpeg");
}

TEST_F(Traversal, ALinkSwappedBetweenRequestsIsJudgedAnew) {
    std::filesystem::create_directory(fixture.share / "inner");
    writeFile(fixture.share / "inner" / "secret.txt", "inside");
    const auto link = fixture.share / "moving";
    std::filesystem::create_directory_symlink(fixture.share / "inner", link);
    // The endpoints do follow a link whose target lies inside the share, although beneath::open
    // refuses one. This first read succeeds, so a result remembered from it would show up once the
    // same name points outside.
    EXPECT_EQ(get("/api/file", "moving/secret.txt").body, "inside");

    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(outside.path(), link);
    EXPECT_EQ(get("/api/file", "moving/secret.txt").status, 404);
    EXPECT_EQ(get("/api/list", "moving").status, 404);
    const auto listing = get("/api/list", "").json();
    for (const auto& entry : listing["entries"]) EXPECT_NE(entry["name"], "moving");
    const auto tree = get("/api/tree", "");
    EXPECT_EQ(tree.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(tree.body.find("moving"), std::string::npos);
}

TEST_F(Traversal, APathOfThousandsOfComponentsIsNotFoundAndTheServerLivesOn) {
    std::string deep;
    // This makes 2000 components in 4000 characters, and the share has no entry "a", so even the
    // first one is missing.
    for (int i = 0; i < 2000; ++i) deep += "a/";
    for (const char* endpoint : {"/api/list", "/api/tree", "/api/file"}) {
        const auto answer = get(endpoint, deep);
        EXPECT_EQ(answer.status, 404) << endpoint;
        EXPECT_EQ(answer.json(), nlohmann::json({{"error", "Not found"}})) << endpoint;
    }
    EXPECT_EQ(get("/api/file", "Photos/a.jpg").body, "jpeg");
}

#if defined(RENAME_EXCHANGE)
// A folder of the share and a link to a folder outside trade places over and over while the
// phone reads through the folder's name: however the swaps fall, nothing from outside is sent.
TEST_F(Traversal, AFolderSwappedWithALinkOutsideNeverLeaksWhatIsOutside) {
    TempDir elsewhere;
    writeFile(elsewhere / "passwd", "OUTSIDE-SECRET");
    // The name exists only outside, so a listing or tree that strayed there gives itself away
    // without any file contents. "passwd" exists on both sides, so reading d/passwd finds a file
    // whichever way the swap stands.
    writeFile(elsewhere / "outside-only.txt", "OUTSIDE-SECRET");
    std::filesystem::create_directory(fixture.share / "d");
    writeFile(fixture.share / "d" / "passwd", "inside");
    std::filesystem::create_directory_symlink(elsewhere.path(), fixture.share / "l");
    writeFile(fixture.share / "f", "inside");  // and a file trading places with a link out
    std::filesystem::create_symlink(elsewhere / "passwd", fixture.share / "lf");
    const std::string d = (fixture.share / "d").string();
    const std::string l = (fixture.share / "l").string();
    const std::string f = (fixture.share / "f").string();
    const std::string lf = (fixture.share / "lf").string();
#if defined(RENAME_EXCHANGE)
    // This trial exchange leaves "d" as the link and "l" as the folder, which does no harm because
    // the thread keeps swapping them. It comes before the thread starts, since skipping returns
    // from the test at once.
    if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) != 0) {
        GTEST_SKIP() << "no RENAME_EXCHANGE on this file system";
    }
#else
    GTEST_SKIP() << "no atomic exchange of two names on this system";
#endif

    std::atomic<bool> stop = false;
    // The thread uses the flag and the four path strings by reference, so it must be joined before
    // they go out of scope.
    std::thread swapper([&] {
#if defined(RENAME_EXCHANGE)
        while (!stop) {
            ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE);
            ::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, lf.c_str(), RENAME_EXCHANGE);
        }
#endif
    });
    withEachBackend([&] {
        // The counters start afresh for each backend, so each must show no leak and at least one
        // good read over its own 1800 requests, 300 rounds of six targets.
        int leaks = 0, inside = 0;
        for (int round = 0; round < 300; ++round) {
            for (const char* target :
                 {"/api/file?path=d/passwd", "/api/file?path=f", "/api/tree?path=d",
                  "/api/list?path=d", "/api/tree", "/api/list?path=l"}) {
                const auto answer =
                    request(fixture.port(), "GET", target, {{"X-Transfer-Token", token}});
                if (answer.body.find("OUTSIDE") != std::string::npos ||
                    answer.body.find("outside-only") != std::string::npos) {
                    ++leaks;
                }
                // Only the two file targets can match, as the tree and list endpoints answer with
                // JSON. Without this count, refusing every request would pass as leaking nothing.
                if (answer.body == "inside") ++inside;
            }
        }
        EXPECT_EQ(leaks, 0);
        EXPECT_GT(inside, 0);  // the race really ran both ways
    });
    stop = true;
    swapper.join();
}
#endif
