// The phone's path mapped into a real folder tree full of links (inside, outside, to a sibling
// whose name extends the share's, dangling, looping): whatever the path, a location that passes
// the confinement test really lies inside the shared folder once the system resolves it, and
// whatever is opened beneath the shared folder's descriptor (the resolved location, or the
// phone's text as it stands, with either way of opening) is inside it too.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/Beneath.hpp"
#include "share/Paths.hpp"

namespace fs = std::filesystem;

namespace {

struct Tree {
    fs::path base;
    std::string root;
    transfercore::UniqueFd rootFd;
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    Tree() {
        char pattern[] = "/tmp/pellorin-fuzz-XXXXXX";
        base = fs::canonical(::mkdtemp(pattern));
        const fs::path share = base / "share";
        fs::create_directories(share / "a" / "b");
        fs::create_directories(base / "share2" / "x");
        fs::create_directories(base / "outside");
        std::ofstream(share / "a" / "file.txt") << "in";
        std::ofstream(base / "outside" / "secret") << "out";
        fs::create_directory_symlink(share / "a", share / "toA");
        fs::create_directory_symlink("../..", share / "a" / "b" / "up2");
        fs::create_directory_symlink("..", share / "a" / "up1");
        fs::create_directory_symlink(base / "outside", share / "out");
        fs::create_directory_symlink(base / "share2", share / "a" / "sibling");
        fs::create_directory_symlink("/", share / "rootlink");
        fs::create_symlink(share / "missing", share / "dangling");
        fs::create_symlink(share / "loop2", share / "loop1");
        fs::create_symlink(share / "loop1", share / "loop2");
        fs::create_symlink("a/file.txt", share / "rel.txt");
        root = share.string();
        rootFd = transfercore::beneath::openRoot(root);
        if (!rootFd) std::abort();
    }

    bool holds(std::string_view path) const {
        return path == root || path.rfind(root + "/", 0) == 0;
    }

    // What the open descriptor `fd` refers to must lie below the root, by the system's own
    // account of its path.
    void checkOpened(int fd) const {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char real[PATH_MAX];
        const ssize_t length = ::readlink(link, real, sizeof real - 1);
        if (length < 0) return;  // no /proc here: the dev/ino comparison below still holds
        if (!holds(std::string_view(real, static_cast<std::size_t>(length)))) std::abort();
    }
};

void checkOpenedIs(int fd, const std::string& location) {
    struct stat opened, named;
    if (::fstat(fd, &opened) != 0) std::abort();
    if (::stat(location.c_str(), &named) != 0) return;  // changed meanwhile: nothing to compare
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Tree tree;
    namespace paths = transfercore::paths;
    namespace beneath = transfercore::beneath;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    beneath::forceWalk(size % 2 == 1);
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

    // The phone's text opened as it stands: links in it are refused, so whatever opens is in.
    if (const transfercore::UniqueFd raw = beneath::open(tree.rootFd.get(), input, flags)) {
        tree.checkOpened(raw.get());
    }

    const auto logical = paths::parseLogical(input);
    if (!logical) return 0;
    const std::string candidate = paths::join(tree.root, logical->text);
    const auto resolved = paths::inside(tree.root, candidate);
    if (!resolved) return 0;
    if (!paths::isWithin(tree.root, *resolved)) std::abort();
    // Ask the system on its own: what exists at that location must be below the root.
    char real[PATH_MAX];
    if (::realpath(resolved->c_str(), real) != nullptr && !tree.holds(real)) std::abort();

    // The way the server opens it: the resolved location beneath the root's descriptor.
    const transfercore::UniqueFd fd =
        beneath::open(tree.rootFd.get(), paths::relativeTo(tree.root, *resolved), flags);
    if (fd) {
        tree.checkOpened(fd.get());
        checkOpenedIs(fd.get(), *resolved);
    }
    return 0;
}
