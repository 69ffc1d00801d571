// Hostile paths against the reading endpoints: nothing outside the shared folder and no hidden
// name may ever be listed or sent, however the path is spelled.
#include <gtest/gtest.h>
#include <unistd.h>

#include "TestSupport.hpp"

using testsupport::request;
using testsupport::ServerFixture;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

struct Traversal : ::testing::Test {
    void SetUp() override {
        writeFile(outside / "secret.txt", "SECRET");
        std::filesystem::create_directories(fixture.share / "Photos");
        std::filesystem::create_directories(fixture.share / ".hidden");
        writeFile(fixture.share / "Photos" / "a.jpg", "jpeg");
        writeFile(fixture.share / "secret", "not the one asked for");
        writeFile(fixture.share / ".hidden" / "h.txt", "hidden");
        std::filesystem::create_directory_symlink(outside.path(), fixture.share / "out");
        std::filesystem::create_symlink(outside / "secret.txt", fixture.share / "s.txt");
        token = fixture.pair();
    }

    testsupport::Response get(const std::string& endpoint, const std::string& rawPath) {
        return request(fixture.port(), "GET", endpoint + "?path=" + rawPath,
                       {{"X-Transfer-Token", token}});
    }

    TempDir outside;
    ServerFixture fixture;
    std::string token;
};

}  // namespace

TEST_F(Traversal, NoSpellingReachesOutsideOrHiddenNames) {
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
            EXPECT_EQ(answer.body.find("hidden"), std::string::npos);
            EXPECT_EQ(answer.body.find("not the one"), std::string::npos);
        }
    }
    EXPECT_EQ(get("/api/file", "Photos/a.jpg").body, "jpeg");
}

TEST_F(Traversal, ALinkSwappedBetweenRequestsIsJudgedAnew) {
    std::filesystem::create_directory(fixture.share / "inner");
    writeFile(fixture.share / "inner" / "secret.txt", "inside");
    const auto link = fixture.share / "moving";
    std::filesystem::create_directory_symlink(fixture.share / "inner", link);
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
    for (int i = 0; i < 2000; ++i) deep += "a/";
    for (const char* endpoint : {"/api/list", "/api/tree", "/api/file"}) {
        const auto answer = get(endpoint, deep);
        EXPECT_EQ(answer.status, 404) << endpoint;
        EXPECT_EQ(answer.json(), nlohmann::json({{"error", "Not found"}})) << endpoint;
    }
    EXPECT_EQ(get("/api/file", "Photos/a.jpg").body, "jpeg");
}
