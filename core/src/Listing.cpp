// GET /api/list (one folder, folders first) and GET /api/tree (every file below a folder,
// depth-first within fixed limits).
#include "Collation.hpp"
#include "Paths.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/TransferServer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <unordered_set>
#include <vector>

namespace transfercore {

namespace {

// Folders below the asked one that the tree still reads; deeper ones contribute nothing.
constexpr int treeDepthLimit = 32;
// Files in one tree answer; meeting another visible entry after that many ends the walk.
constexpr std::size_t treeFileLimit = 20000;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Folder = std::unique_ptr<DIR, DirCloser>;

Folder openFolder(const std::string& location) {
    const int fd = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return Folder(dir);
}

bool isHidden(const char* name) {
    return name[0] == '.';
}

const struct timespec& modificationTime(const struct stat& info) {
#if defined(__APPLE__)
    return info.st_mtimespec;
#else
    return info.st_mtim;
#endif
}

// One visible entry of a folder as the endpoints see it: where it really is and what it is.
struct Entry {
    std::string location;  // resolved, inside the shared folder
    bool folder = false;
    bool attributes = false;  // false when its attributes could not be read
    struct stat info {};
};

// Looks at `name` in the open folder `dir` (at the resolved location `folder`). Nothing when
// the entry is to be left out: it vanished, or it is a link that dangles or leads out.
//
// Only links need resolving: `folder` is resolved already, so an entry that is not a link is
// inside by construction.
std::optional<Entry> lookAt(DIR* dir, const std::string& folder, const char* name,
                            unsigned char type, std::string_view rootPath) {
    Entry entry;
    entry.location = paths::join(folder, name);
    if (::fstatat(::dirfd(dir), name, &entry.info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(entry.info.st_mode)) {
            std::optional<std::string> resolved = paths::inside(rootPath, entry.location);
            if (!resolved || ::stat(resolved->c_str(), &entry.info) != 0) return std::nullopt;
            entry.location = std::move(*resolved);
        }
        entry.folder = S_ISDIR(entry.info.st_mode);
        entry.attributes = true;
        return entry;
    }
    if (errno == ENOENT || type == DT_LNK || type == DT_UNKNOWN) return std::nullopt;
    // The folder names it but its attributes are out of reach (a folder that may be read but
    // not searched): list it with what the folder itself says.
    entry.folder = type == DT_DIR;
    return entry;
}

struct Tree {
    nlohmann::json files = nlohmann::json::array();
    std::unordered_set<std::string> seen;
    bool truncated = false;
};

void walk(const std::string& folder, const std::string& logical, int depth, Tree& state,
          std::string_view rootPath) {
    if (depth > treeDepthLimit) return;
    if (!state.seen.insert(folder).second) return;
    const Folder dir = openFolder(folder);
    if (!dir) return;

    struct Name {
        std::string name;
        unsigned char type;
        std::string key;
    };
    std::vector<Name> names;
    const NameOrder& order = NameOrder::user();
    while (const dirent* item = ::readdir(dir.get())) {
        if (isHidden(item->d_name)) continue;
        names.push_back({item->d_name, item->d_type, order.key(item->d_name)});
    }
    std::stable_sort(names.begin(), names.end(),
                     [](const Name& a, const Name& b) { return a.key < b.key; });

    for (const Name& name : names) {
        if (state.files.size() >= treeFileLimit) {
            state.truncated = true;
            return;
        }
        std::optional<Entry> entry =
            lookAt(dir.get(), folder, name.name.c_str(), name.type, rootPath);
        if (!entry) continue;
        std::string path = paths::joinLogical(logical, name.name);
        if (entry->folder) {
            walk(entry->location, path, depth + 1, state, rootPath);
            if (state.truncated) return;
        } else {
            const std::int64_t size = entry->attributes ? entry->info.st_size : 0;
            state.files.push_back({{"path", std::move(path)}, {"size", size}});
        }
    }
}

}  // namespace

void TransferServer::list(int socket, const std::string& folder, const std::string& logical) const {
    const Folder dir = openFolder(folder);
    if (!dir) return HTTPResponse::json(socket, 500, {{"error", "Couldn't read that folder"}});

    struct Listed {
        std::string name;
        Entry entry;
        std::string key;
    };
    std::vector<Listed> listed;
    const NameOrder& order = NameOrder::user();
    while (const dirent* item = ::readdir(dir.get())) {
        if (isHidden(item->d_name)) continue;
        std::optional<Entry> entry =
            lookAt(dir.get(), folder, item->d_name, item->d_type, rootPath_);
        if (!entry) continue;
        listed.push_back({item->d_name, std::move(*entry), order.key(item->d_name)});
    }
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        if (a.entry.folder != b.entry.folder) return a.entry.folder;
        return a.key < b.key;
    });

    nlohmann::json entries = nlohmann::json::array();
    for (Listed& item : listed) {
        const Entry& entry = item.entry;
        const std::int64_t size = entry.folder || !entry.attributes ? 0 : entry.info.st_size;
        const std::int64_t modified =
            entry.attributes ? paths::milliseconds(modificationTime(entry.info)) : 0;
        entries.push_back({{"name", std::move(item.name)},
                           {"dir", entry.folder},
                           {"size", size},
                           {"modified", modified}});
    }
    HTTPResponse::json(socket, 200, {{"path", logical}, {"entries", std::move(entries)}});
}

void TransferServer::tree(int socket, const std::string& folder, const std::string& logical) const {
    Tree state;
    walk(folder, logical, 0, state, rootPath_);
    HTTPResponse::json(
        socket, 200,
        {{"path", logical}, {"files", std::move(state.files)}, {"truncated", state.truncated}});
}

}  // namespace transfercore
