// The tree answer read with folders read ahead on helper threads against the same answer read
// one folder at a time: byte for byte, on shapes that stress the walk's order and its limits.
#include "config.h"
#include "platform/Beneath.hpp"
#include "share/Paths.hpp"
#include "share/Tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "TestSupport.hpp"
#include "Unprivileged.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::numbered;
using testsupport::TempDir;
using testsupport::writeFile;
namespace share = transfercore::share;
namespace beneath = transfercore::beneath;
namespace paths = transfercore::paths;

namespace {

// Writes `file`, making the folders it needs.
void put(const fs::path& file, std::string_view contents) {
    fs::create_directories(file.parent_path());
    writeFile(file, contents);
}

void touch(const fs::path& file) {
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
}

void touchMany(const fs::path& folder, int count, std::string_view prefix = "f") {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) touch(folder / numbered(prefix, 100000 + i));
}

// Folders nested `levels` deep below `top`, a file at each level; gives the deepest.
fs::path chain(const fs::path& top, int levels) {
    fs::path folder = top;
    for (int level = 0; level < levels; ++level) {
        fs::create_directories(folder);
        writeFile(folder / numbered("at", level), "x");
        folder /= "d";
    }
    fs::create_directories(folder);
    return folder;
}

// Folders and files of random shape, with names whose order needs the collation (case, accents,
// digits, equal keys), hidden names, and links among the folders, out, and dangling.
void randomShape(const fs::path& share, unsigned seed) {
    std::mt19937 random(seed);
    const auto pick = [&](int below) { return static_cast<int>(random() % below); };
    static const char* const names[] = {"a",       "B",      "b",   "file10", "file2",
                                        "Éclair",  "eclair", "x y", "Zebra",  "zz",
                                        ".hidden", "ß",      "ss",  "10"};
    std::vector<std::pair<fs::path, int>> made = {{share, 0}};  // folders and their depths
    for (std::size_t at = 0; at < made.size() && made.size() < 60; ++at) {
        const auto [folder, depth] = made[at];
        for (int i = pick(6); i > 0; --i) {
            const std::string name = names[pick(std::size(names))] + numbered("_", pick(3));
            if (!fs::exists(folder / name)) writeFile(folder / name, std::string(pick(40), 'x'));
        }
        for (int i = depth < 5 ? pick(4) : 0; i > 0; --i) {
            const fs::path sub = folder / (names[pick(std::size(names))] + numbered("-", pick(3)));
            if (fs::create_directory(sub)) made.push_back({sub, depth + 1});
        }
    }
    std::vector<fs::path> folders;
    for (const auto& [folder, depth] : made) folders.push_back(folder);
    for (int i = 0; i < 12; ++i) {
        const fs::path at = folders[pick(folders.size())] / numbered("link", i);
        switch (pick(4)) {
            case 0:
            case 1:
                fs::create_directory_symlink(folders[pick(folders.size())], at);
                break;
            case 2:
                fs::create_symlink("/etc", at);
                break;
            default:
                fs::create_symlink(share / "nowhere", at);
                break;
        }
    }
}

struct Shape {
    const char* name;
    std::function<void(const fs::path& share)> build;
    const char* asked;  // logical path of the asked folder
    std::size_t files;  // the answer's file count
    bool truncated;
};

// The shared folder as the server holds it: resolved path and descriptor.
struct Opened {
    explicit Opened(const fs::path& path)
        : path(*paths::resolveLinks(path)), folder(beneath::openRoot(this->path)) {}
    std::string path;
    transfercore::UniqueFd folder;
};

// Both answers for the folder at `asked`, the reference first, then one per count of helpers.
std::vector<std::string> answers(const fs::path& shareFolder, const std::string& asked) {
    const Opened root(shareFolder);
    const share::Root at{root.path, root.folder.get()};
    const std::string folder = asked.empty() ? root.path : paths::join(root.path, asked);
    const auto parent = beneath::openParent(root.folder.get(), asked);
    EXPECT_TRUE(parent) << asked;
    if (!parent) return {};
    std::vector<std::string> out = {
        share::treeInOrder(at, parent->folder.get(), parent->name, folder, asked)};
    for (std::size_t helpers : {0, 1, 3, 8}) {
        out.push_back(
            share::treeReadAhead(at, parent->folder.get(), parent->name, folder, asked, helpers));
    }
    return out;
}

}  // namespace

TEST(Tree, ReadAheadGivesTheAnswerOfTheWalkOneFolderAtATime) {
    const std::vector<Shape> shapes = {
        {"random 1", [](const fs::path& s) { randomShape(s, 1); }, "", 0, false},
        {"random 2", [](const fs::path& s) { randomShape(s, 2); }, "", 0, false},
        {"random 3", [](const fs::path& s) { randomShape(s, 3); }, "", 0, false},
        {"random 4", [](const fs::path& s) { randomShape(s, 4); }, "", 0, false},
        {"two links to one folder: the first reached names its files",
         [](const fs::path& s) {
             put(s / "Real" / "r.txt", "rr");
             put(s / "Real" / "In" / "deeper.txt", "d");
             fs::create_directory_symlink(s / "Real", s / "b-link");
             fs::create_directory_symlink(s / "Real", s / "A-link");
             fs::create_directory_symlink(s / "Real" / "In", s / "0-in");
         },
         "", 2, false},
        {"a loop back to the shared folder, asked from below",
         [](const fs::path& s) {
             put(s / "top.txt", "t");
             put(s / "Sub" / "x.txt", "x");
             fs::create_directory_symlink(s, s / "Sub" / "loop");
             fs::create_directory_symlink(s / "Sub", s / "Sub" / "self");
         },
         "Sub", 2, false},
        {"links out and dangling ones are left out",
         [](const fs::path& s) {
             put(s / "kept.txt", "k");
             fs::create_symlink("/etc", s / "etc");
             fs::create_symlink("/etc/passwd", s / "passwd");
             fs::create_symlink(s / "gone", s / "dangling");
             fs::create_symlink(s / "kept.txt", s / "file-link");
             fs::create_directories(s / ".hidden");
             put(s / ".hidden" / "h.txt", "h");
             fs::create_directory_symlink(s / ".hidden", s / "into-hidden");
         },
         "", 3, false},
        {"depth beyond the limit, and a deep folder reached again by a shorter way",
         [](const fs::path& s) {
             const fs::path deepest = chain(s / "a", 40);
             fs::path at33 = s / "a";
             for (int i = 0; i < 33; ++i) at33 /= "d";
             fs::create_directory_symlink(at33, s / "z-short");
             put(deepest / "bottom.txt", "b");
         },
         "", 32 + 8, false},
        {"exactly the limit and nothing visible after it",
         [](const fs::path& s) {
             touchMany(s / "m", 19990);
             touchMany(s / "m" / "zz", 10);
             touch(s / "m" / "zz" / ".after");
             touch(s / "m" / ".zzz");
         },
         "", 20000, false},
        {"exactly the limit, then a dangling link still counts as met",
         [](const fs::path& s) {
             touchMany(s / "m", 20000);
             fs::create_symlink(s / "gone", s / "zz-dangling");
         },
         "", 20000, true},
        {"the cut falls inside a deep subfolder",
         [](const fs::path& s) {
             for (int top = 0; top < 19; ++top) touchMany(s / numbered("t", top), 1000);
             fs::path deep = s / "u";
             for (int i = 0; i < 6; ++i) deep /= numbered("l", i);
             touchMany(deep, 1500);
             touchMany(s / "u" / "l0" / "later", 10);
             touchMany(s / "v", 10);
         },
         "", 20000, true},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const TempDir share;
        shape.build(share.path());
        const std::vector<std::string> all = answers(share.path(), shape.asked);
        ASSERT_EQ(all.size(), 5u);
        for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], all[0]) << "answer " << i;
        const json tree = json::parse(all[0]);
        if (shape.files > 0) {
            EXPECT_EQ(tree["files"].size(), shape.files);
        }
        EXPECT_EQ(tree["truncated"], shape.truncated);
    }
}

TEST(Tree, ReadAheadMatchesWhereFoldersCannotBeReadOrSearched) {
    EXPECT_WITHOUT_ROOT([] {
        const TempDir share;
        const fs::path s = share.path();
        put(s / "Closed" / "secret.txt", "s");
        put(s / "Locked" / "a.txt", "abc");
        fs::create_directories(s / "Locked" / "Inner");
        put(s / "SearchOnly" / "Open" / "o.txt", "o");
        fs::create_directory_symlink(s / "SearchOnly" / "Open", s / "via-link");
        put(s / "z.txt", "z");
        fs::permissions(s / "Closed", fs::perms::none);
        fs::permissions(s / "Locked", fs::perms::owner_read);
        fs::permissions(s / "SearchOnly", fs::perms::owner_exec);
        const std::vector<std::string> all = answers(s, "");
        fs::permissions(s / "Closed", fs::perms::owner_all);
        fs::permissions(s / "Locked", fs::perms::owner_all);
        fs::permissions(s / "SearchOnly", fs::perms::owner_all);

        bool same = all.size() == 5;
        for (const std::string& answer : all) same = same && answer == all[0];
            // A file whose attributes are out of reach is listed with size 0. A folder that may be
            // searched but not read is passed through only where a descriptor can be had for
            // searching alone (O_PATH, O_SEARCH); elsewhere opening it for reading is refused.
#if PELLORIN_HAVE_O_PATH || defined(O_SEARCH)
        const std::string throughSearchOnly = R"({"path":"via-link/o.txt","size":1},)";
#else
        const std::string throughSearchOnly;
#endif
        const bool expected =
            !all.empty() &&
            all[0] == R"({"files":[{"path":"Locked/a.txt","size":0},)" + throughSearchOnly +
                          R"({"path":"z.txt","size":1}],"path":"","truncated":false})";
        if (!same || !expected) {
            for (const std::string& answer : all) std::fprintf(stderr, "%s\n", answer.c_str());
        }
        return same && expected;
    });
}

// A folder that cannot be opened because the process ran out of descriptors is no empty folder:
// the answer fails (its caller says to come again) rather than leave files out, whether the
// asked folder or one below it met the limit.
TEST(Tree, RunningOutOfDescriptorsFailsTheAnswerRatherThanLeavingFilesOut) {
    testsupport::TempDir share;
    fs::create_directories(share / "top" / "a");
    fs::create_directories(share / "top" / "b");
    testsupport::writeFile(share / "top" / "a" / "x.txt", "x");
    testsupport::writeFile(share / "top" / "b" / "y.txt", "y");
    const Opened root(share.path());
    const share::Root at{root.path, root.folder.get()};
    const auto parent = beneath::openParent(root.folder.get(), "top");
    ASSERT_TRUE(parent);
    const std::string folder = paths::join(root.path, "top");
    for (int spare : {0, 1}) {  // none for the asked folder, or none for its subfolders
        for (std::size_t helpers : {0, 3}) {
            SCOPED_TRACE(testsupport::numbered("spare ", spare) +
                         testsupport::numbered(", helpers ", static_cast<long long>(helpers)));
            share::TreeBody body;
            {
                testsupport::DescriptorsUsedUp used(spare);
                body = share::treeBody(at, parent->folder.get(), parent->name, folder, "top",
                                       helpers, -1, nullptr);
            }
            EXPECT_EQ(body.end, share::TreeEnd::outOfResources);
            EXPECT_TRUE(body.pieces.empty());
            const share::TreeBody whole = share::treeBody(at, parent->folder.get(), parent->name,
                                                          folder, "top", helpers, -1, nullptr);
            EXPECT_EQ(whole.end, share::TreeEnd::whole);
        }
    }
}
