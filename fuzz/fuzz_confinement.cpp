// The phone's path mapped into a real folder tree full of links (inside, outside, to a sibling
// whose name extends the share's, dangling, looping): whatever the path, a location that passes
// the confinement test really lies inside the shared folder once the system resolves it.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "share/Paths.hpp"

namespace fs = std::filesystem;

namespace {

struct Tree {
    fs::path base;
    std::string root;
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
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Tree tree;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto logical = transfercore::paths::parseLogical(input);
    if (!logical) return 0;
    const std::string candidate = transfercore::paths::join(tree.root, logical->text);
    const auto resolved = transfercore::paths::inside(tree.root, candidate);
    if (!resolved) return 0;
    if (!transfercore::paths::isWithin(tree.root, *resolved)) std::abort();
    // Ask the system on its own: what exists at that location must be below the root.
    char real[PATH_MAX];
    if (::realpath(resolved->c_str(), real) != nullptr) {
        const std::string_view text(real);
        if (text != tree.root && text.rfind(tree.root + "/", 0) != 0) std::abort();
    }
    return 0;
}
