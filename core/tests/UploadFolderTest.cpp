/*
 * Checks what a TransferServer does with its upload folder on disk: it tidies the path it is
 * given, clears stale leftovers from the .incoming folder inside, and cuts half-received files
 * back. The tests lay out files by hand, call start() and stop() or setUploadFolder(), then look
 * at what remains. Folders supplies private directories, and setAge backdates items, so it has to
 * run after everything is written.
 */
#include "TestSupport.hpp"
#include "transfercore/UniqueFd.hpp"
#include "upload/UploadFiles.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

using testsupport::TempDir;
using testsupport::writeFile;
using transfercore::TokenStore;
using transfercore::TransferServer;
using transfercore::UniqueFd;
namespace uploadfiles = transfercore::uploadfiles;

namespace {

// Sets access and modification time to `age` ago, in whole seconds. AT_SYMLINK_NOFOLLOW makes a
// link itself old; without it the time would land on the link's target. A failed ASSERT_EQ leaves
// only this helper, not the calling test.
void setAge(const std::filesystem::path& item, std::chrono::hours age) {
    const auto when = std::chrono::system_clock::now() - age;
    const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                               {std::chrono::system_clock::to_time_t(when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << item;
}

// `store` comes last because its initializer reads state.path(); destruction runs the other way
// round, so this reference to the store goes before the directories do.
struct Folders {
    TempDir share;
    TempDir state;
    std::shared_ptr<TokenStore> store = std::make_shared<TokenStore>(state.path());
};

}  // namespace

TEST(UploadFolder, DefaultAndStandardizedLocations) {
    EXPECT_EQ(TransferServer::defaultUploadFolder("/data/share"), "/data/share/From BlackBerry");

    Folders folders;
    // No folder x exists here, so "x/.." has to be resolved from the text. Paths ending in "in/"
    // and "in" compare unequal, so no trailing slash may remain either.
    const auto server = TransferServer::create(folders.share.path(), 0, folders.store, std::nullopt,
                                               folders.share / "x/../in/.");
    EXPECT_EQ(server->uploadFolder(), folders.share / "in");
    EXPECT_FALSE(std::filesystem::exists(folders.share / "in"));
    server->setUploadFolder("/data/share/x/../in");
    EXPECT_EQ(server->uploadFolder(), std::filesystem::path("/data/share/in"));
    server->setUploadFolder(std::nullopt);
    EXPECT_EQ(server->uploadFolder(), std::nullopt);
}

TEST(UploadFolder, OnlyStalePartialUploadsAreRemoved) {
    Folders folders;
    const auto inbox = folders.share / "inbox";
    const auto staging = inbox / ".incoming";
    // A folder with contents, so removing x.part has to be recursive.
    std::filesystem::create_directories(staging / "x.part" / "inner");
    writeFile(staging / "x.part" / "inner" / "piece", "x");
    // Besides the staging files, the small records kept beside them: how much of a staging
    // file is whole pieces (".have"), and under which name a finished upload was saved (".done").
    for (const char* name : {"a.part", "b.part", "notes.txt", "old.part.tmp", "a.have", "c.done",
                             "d.done", "e.tmp.done"}) {
        writeFile(staging / name, "bytes");
    }
    std::filesystem::create_symlink(inbox / "kept", staging / "link.part");
    writeFile(inbox / "kept", "a finished upload the link points at");
    // Ages are in hours: 8 * 24 is stale, 1 * 24 is not. notes.txt and old.part.tmp are the oldest
    // here yet stay, since they do not end in .part, .have or .done.
    const std::vector<std::pair<const char*, int>> ages = {
        {"a.part", 8 * 24},        {"b.part", 1 * 24}, {"notes.txt", 30 * 24},
        {"old.part.tmp", 30 * 24}, {"x.part", 8 * 24}, {"link.part", 8 * 24},
        {"a.have", 8 * 24},        {"c.done", 8 * 24}, {"d.done", 1 * 24},
        {"e.tmp.done", 8 * 24}};
    for (const auto& [name, hours] : ages) setAge(staging / name, std::chrono::hours(hours));
    // Old as well, so that its survival cannot be put down to a recent time.
    setAge(inbox / "kept", std::chrono::hours(30 * 24));

    const auto server =
        TransferServer::create(folders.share.path(), 0, folders.store, std::nullopt, inbox);
    EXPECT_TRUE(std::filesystem::exists(staging / "a.part"));  // construction cleans nothing
    server->start();
    server->stop();

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(staging)) {
        left.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"b.part", "d.done", "notes.txt", "old.part.tmp"}));
    EXPECT_TRUE(std::filesystem::exists(inbox / "kept"));  // a removed link spares its target

    // Every write of the folder runs the cleanup again, also with the same value.
    writeFile(staging / "c.part", "bytes");
    setAge(staging / "c.part", std::chrono::hours(8 * 24));
    server->setUploadFolder(inbox);
    EXPECT_FALSE(std::filesystem::exists(staging / "c.part"));
    EXPECT_TRUE(std::filesystem::exists(staging / "b.part"));
}

TEST(UploadFolder, CleanupWithoutStagingFolderOrUploadsDoesNothing) {
    Folders folders;
    const auto server = TransferServer::create(folders.share.path(), 0, folders.store, std::nullopt,
                                               folders.share / "not-yet");
    // Neither a start nor a change of folder may create the folder, and a missing one is no error.
    server->start();
    server->setUploadFolder(std::nullopt);
    server->setUploadFolder(folders.share / "still-not");
    server->stop();
    EXPECT_FALSE(std::filesystem::exists(folders.share / "not-yet"));
    EXPECT_FALSE(std::filesystem::exists(folders.share / "still-not"));
}

TEST(UploadFolder, StartingCutsStagingFilesBackToTheirWholePieces) {
    // A server killed while a piece was arriving leaves more bytes than whole pieces behind.
    Folders folders;
    const auto inbox = folders.share / "inbox";
    const std::string id = "0123456789abcdef";
    {
        const UniqueFd staging = uploadfiles::openStaging(inbox, uploadfiles::Create::yes);
        ASSERT_TRUE(staging);
        // Records 4 bytes as whole pieces; the file written below holds 10, so starting must drop
        // the last 6.
        ASSERT_TRUE(uploadfiles::recordCommitted(staging.get(), id, 4));
    }
    writeFile(inbox / ".incoming" / (id + ".part"), "1234567890");
    const auto server =
        TransferServer::create(folders.share.path(), 0, folders.store, std::nullopt, inbox);
    server->start();
    server->stop();
    EXPECT_EQ(testsupport::readFile(inbox / ".incoming" / (id + ".part")), "1234");
}
