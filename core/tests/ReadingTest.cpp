// The phone's paths: how they map into the shared folder and why nothing outside it is
// reachable.
#include "share/Paths.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "TestSupport.hpp"

namespace fs = std::filesystem;
using testsupport::request;
using testsupport::ServerFixture;
using testsupport::TempDir;
using testsupport::writeFile;
namespace paths = transfercore::paths;

// A missing value means the parameter is refused, while an empty text is a valid answer, the
// shared folder itself: "//" gives "", but "/a/../b" gives nothing, because a dot name is refused
// rather than worked out.
TEST(Paths, LogicalPathsDropEmptyComponentsAndRefuseDotNames) {
    // The last case passes its length of 3, since a string built from the literal alone would stop
    // at the zero byte and test plain "a".
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", ""},
        {"/", ""},
        {"//", ""},
        {"/Photos/", "Photos"},
        {"Photos//2019", "Photos/2019"},
        {"a b/c+d", "a b/c+d"},
        {"/a/../b", std::nullopt},
        {"./a", std::nullopt},
        {"/.incoming", std::nullopt},
        {"a/.hidden/b", std::nullopt},
        {"a/..", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& [parameter, expected] : cases) {
        const auto logical = paths::parseLogical(parameter);
        // An ASSERT, so that a mismatch ends the test before *expected is read from an empty
        // optional.
        ASSERT_EQ(logical.has_value(), expected.has_value()) << parameter;
        if (logical) {
            EXPECT_EQ(logical->text, *expected) << parameter;
        }
    }
}

// A bare prefix comparison would take /srv/share2 for a part of /srv/share, so the match has to
// end where a component ends. The root "/" needs its own cases because it already ends in the
// separator.
TEST(Paths, WithinTheRootMeansTheRootOrBelowIt) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"/srv/share", "/srv/share", true},
        {"/srv/share", "/srv/share/x", true},
        {"/srv/share", "/srv/share2", false},
        {"/srv/share", "/srv/share2/x", false},
        {"/srv/share", "/srv", false},
        {"/srv/share", "/srv/shar", false},
        {"/", "/", true},
        {"/", "/etc/passwd", true},
    };
    for (const auto& [root, resolved, within] : cases) {
        EXPECT_EQ(paths::isWithin(root, resolved), within) << root << " " << resolved;
    }
}

TEST(Paths, ResolvingFollowsLinksAsFarAsThePathExists) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    fs::create_symlink(dir / "missing", dir / "dangling");
    // A link can be made before its target exists; the second one closes the circle, so following
    // either never reaches a file.
    fs::create_symlink(dir / "loop2", dir / "loop1");
    fs::create_symlink(dir / "loop1", dir / "loop2");
    // The expected texts below start with this path, so they hold only where the temporary
    // directory's own path contains no links.
    const std::string base = dir.path().string();

    EXPECT_EQ(paths::resolveLinks(base + "/alias/new/file"), base + "/real/new/file");
    // A link to a missing target counts as a missing component and keeps its own name.
    EXPECT_EQ(paths::resolveLinks(base + "/dangling"), base + "/dangling");
    EXPECT_EQ(paths::resolveLinks(base + "/loop1"), std::nullopt);
    // A step up from something that doesn't exist has no answer; it isn't cancelled out as text,
    // which would give the base.
    EXPECT_EQ(paths::resolveLinks(base + "/missing/.."), std::nullopt);
    EXPECT_EQ(paths::resolveLinks("relative"), std::nullopt);

    // With the root at the file-system root, every absolute location is inside.
    EXPECT_EQ(paths::inside("/", base + "/alias"), base + "/real");
    // The location returned is the resolved one, here with the missing x kept at its end. The
    // dangling link below is refused because it resolves to its own place beside "real", not under
    // it.
    EXPECT_EQ(paths::inside(base + "/real", base + "/alias/x"), base + "/real/x");
    EXPECT_EQ(paths::inside(base + "/real", base + "/dangling"), std::nullopt);
}

namespace {

// Runs `work` on a thread whose stack is `stackSize` bytes, as on a system with small default
// stacks; a frame per path component would overflow it and kill the process.
void onSmallStack(std::size_t stackSize, const std::function<void()>& work) {
    // A failed ASSERT returns from this helper only, so the caller goes on with the work not done
    // and has to notice that from its results.
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, stackSize), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes,
    // so the work itself travels through the void pointer.
    auto body = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    // The thread works on the caller's own object, which stays alive because the join returns only
    // after the work has ended. The const is cast away just to fit the parameter, and the body
    // puts it back.
    ASSERT_EQ(
        ::pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work)), 0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attributes);
}

}  // namespace

TEST(Paths, DeepMissingPathsResolveWithoutRecursionOrAreRefused) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    const std::string base = dir.path().string();
    // The path enters through the link, so the answer has to show the link followed and the 120
    // missing components kept behind it.
    std::string deep = base + "/alias";
    std::string expected = base + "/real";
    for (int i = 0; i < 120; ++i) {
        deep += "/a";
        expected += "/a";
    }
    std::string huge = base;
    for (int i = 0; i < 2000; ++i) huge += "/a";

    // The last one starts with a value because nothing is its expected answer: left empty, it
    // would pass even if the thread had never run.
    std::optional<std::string> resolvedDeep, insideDeep, resolvedHuge = "unset";
    // For the 2000 components of the huge path, 256 KB would leave a recursive walk about 131
    // bytes a frame.
    onSmallStack(256 * 1024, [&] {
        resolvedDeep = paths::resolveLinks(deep);
        insideDeep = paths::inside(base + "/real", deep);
        resolvedHuge = paths::resolveLinks(huge);
    });
    EXPECT_EQ(resolvedDeep, expected);
    EXPECT_EQ(insideDeep, expected);
    // More components than any location may have: nothing, without walking them one by one.
    EXPECT_EQ(resolvedHuge, std::nullopt);
}

namespace {

// A shared folder with a subfolder, a file, links that stay inside and links that lead out.
struct ReadingFixture : ::testing::Test {
    ReadingFixture() {
        fs::create_directories(fixture.share / "Photos" / "2019");
        writeFile(fixture.share / "Photos" / "a.jpg", "jpeg");
        writeFile(fixture.share / "notes.txt", "notes");
        // The folder exists, so the 400 it gets below comes from its name and not from a missing
        // entry.
        fs::create_directory(fixture.share / ".incoming");
        fs::create_directory_symlink(fixture.share / "Photos", fixture.share / "Album");
        fs::create_directory_symlink("/etc", fixture.share / "etc");
        // A sibling whose name begins with the shared folder's name.
        fs::create_directory(sibling);
        writeFile(sibling / "secret.txt", "secret");
        fs::create_directory_symlink(sibling, fixture.share / "next");
        token = fixture.pair();
    }
    ~ReadingFixture() override { fs::remove_all(sibling); }

    // The query is appended as it stands, so the cases write their own percent escapes.
    testsupport::Response get(const std::string& endpoint, const std::string& query) {
        return request(fixture.port(), "GET", endpoint + query, {{"X-Transfer-Token", token}});
    }

    ServerFixture fixture;
    // Declared after the fixture because its initial value reads the fixture's path. It lies
    // beside the shared folder, not in it, which is why the destructor removes it separately.
    fs::path sibling = fixture.share.path().string() + "2";
    std::string token;
};

}  // namespace

// A link that leads out gets the same 404 as a name that doesn't exist, so the phone can't tell
// the two apart. A path that breaks the rules, or names the wrong kind of entry, gets a 400.
TEST_F(ReadingFixture, EveryAnswerOfThePathMapping) {
    struct Case {
        std::string endpoint;
        std::string query;
        int status;
        std::string error;  // empty for a successful answer
    };
    const std::vector<Case> cases = {
        {"/api/list", "?path=%zz", 400, "Bad path"},
        {"/api/list", "?path=/a/../b", 400, "Bad path"},
        {"/api/list", "?path=./a", 400, "Bad path"},
        {"/api/tree", "?path=/.incoming", 400, "Bad path"},
        {"/api/file", "?path=notes.txt%00.jpg", 400, "Bad path"},
        {"/api/list", "?path=nothing", 404, "Not found"},
        {"/api/file", "?path=Photos/nothing.jpg", 404, "Not found"},
        {"/api/list", "?path=etc", 404, "Not found"},
        {"/api/file", "?path=etc/passwd", 404, "Not found"},
        {"/api/list", "?path=next", 404, "Not found"},
        {"/api/file", "?path=next/secret.txt", 404, "Not found"},
        {"/api/file", "?path=Photos", 400, "That's a folder"},
        {"/api/file", "", 400, "That's a folder"},
        {"/api/list", "?path=notes.txt", 400, "Not a folder"},
        {"/api/tree", "?path=Photos/a.jpg", 400, "Not a folder"},
        {"/api/list", "?path=Album", 200, ""},
        {"/api/file", "?path=Album/a.jpg", 200, ""},
    };
    for (const auto& c : cases) {
        const auto answer = get(c.endpoint, c.query);
        EXPECT_EQ(answer.status, c.status) << c.endpoint << c.query;
        if (!c.error.empty()) {
            EXPECT_EQ(answer.json(), nlohmann::json({{"error", c.error}})) << c.endpoint << c.query;
        }
    }
}

TEST_F(ReadingFixture, TheSharedFolderAndItsSpellings) {
    for (const char* query : {"", "?path", "?path=", "?path=/", "?path=//", "?x=1"}) {
        const auto answer = get("/api/list", query);
        ASSERT_EQ(answer.status, 200) << query;
        EXPECT_EQ(answer.json()["path"], "") << query;
    }
    // The escape %2F is decoded before the leading slash is dropped, so the third spelling names
    // the same folder.
    for (const char* query : {"?path=/Photos/", "?path=Photos", "?path=%2FPhotos"}) {
        EXPECT_EQ(get("/api/list", query).json()["path"], "Photos") << query;
    }
    // A link inside keeps its own name in what the phone sees.
    EXPECT_EQ(get("/api/tree", "?path=Album").json()["files"][0]["path"], "Album/a.jpg");
    EXPECT_EQ(get("/api/file", "?path=Album/a.jpg").body, "jpeg");
}
