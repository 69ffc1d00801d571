// GET /api/list (one folder, folders first) and GET /api/tree (every file below a folder,
// depth-first within fixed limits).
#include "http/JsonText.hpp"
#include "platform/Beneath.hpp"
#include "share/Collation.hpp"
#include "share/Paths.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/TransferServer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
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

// Opens the folder `name` in the open folder `parent` for reading its entries. A link there
// (swapped in after the folder was looked at) is not followed: the folder is not read.
Folder openFolder(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

// The shared folder, by path for resolving links and by descriptor for opening beneath it.
struct Root {
    std::string_view path;
    int folder;
};

// One visible entry of a folder as the endpoints see it.
struct Entry {
    std::string resolved;  // where a link leads (inside the shared folder); empty for others
    bool folder = false;
    bool attributes = false;  // false when its attributes could not be read
    std::int64_t size = 0;
    std::int64_t modified = 0;  // milliseconds since 1970
};

// Looks at `name` in the open folder `dir` (at the resolved location `folder`). Nothing when
// the entry is to be left out: it vanished, or it is a link that dangles or leads out.
//
// Only links need resolving: `dir` was opened beneath the root, so an entry that is not a link
// is inside by construction. A link's target is read beneath the root, where no link counts.
std::optional<Entry> lookAt(DIR* dir, const std::string& folder, const char* name,
                            unsigned char type, const Root& root) {
    Entry entry;
    struct stat info;
    if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) {
            std::optional<std::string> resolved =
                paths::inside(root.path, paths::join(folder, name));
            if (!resolved ||
                !beneath::status(root.folder, paths::relativeTo(root.path, *resolved), info)) {
                return std::nullopt;
            }
            entry.resolved = std::move(*resolved);
        }
        entry.folder = S_ISDIR(info.st_mode);
        entry.attributes = true;
        entry.size = info.st_size;
        entry.modified = paths::milliseconds(modificationTime(info));
        return entry;
    }
    if (errno == ENOENT || type == DT_LNK || type == DT_UNKNOWN) return std::nullopt;
    // The folder names it but its attributes are out of reach (a folder that may be read but
    // not searched): list it with what the folder itself says.
    entry.folder = type == DT_DIR;
    return entry;
}

// Big folders are looked at by a few threads at once: one stat per entry is most of the time a
// listing takes, and the kernel serves stats of one folder in parallel well.
constexpr std::size_t entriesPerHelper = 2048;
constexpr std::size_t maxHelpers = 4;

// Runs `work(begin, end)` over slices of [0, count), on helper threads when there is enough to
// share, and returns when every slice is done.
template <typename Work>
void forEachSlice(std::size_t count, const Work& work) {
    const std::size_t threads =
        std::min<std::size_t>(maxHelpers, std::max(1u, std::thread::hardware_concurrency()));
    const std::size_t slices = std::clamp<std::size_t>(count / entriesPerHelper, 1, threads);
    const std::size_t size = (count + slices - 1) / slices;
    std::vector<std::thread> helpers;
    std::size_t begin = size;  // the first slice is this thread's own
    for (; begin < count; begin += size) {
        const std::size_t end = std::min(count, begin + size);
        try {
            helpers.emplace_back([&work, begin, end] { work(begin, end); });
        } catch (const std::system_error&) {
            break;
        }
    }
    work(0, std::min(size, count));
    if (begin < count) work(begin, count);  // the slices no thread could be had for
    for (std::thread& helper : helpers) helper.join();
}

// A visible entry with its sort key; `entry` is nothing when it is to be left out.
struct Scanned {
    std::string name;
    unsigned char type = DT_UNKNOWN;
    std::string key;
    std::optional<Entry> entry;
};

// Every visible entry of the open folder, looked at, in the order the file system gives.
std::vector<Scanned> scan(DIR* dir, const std::string& folder, const Root& root) {
    std::vector<Scanned> items;
    while (const dirent* item = ::readdir(dir)) {
        if (isHidden(item->d_name)) continue;
        items.push_back({item->d_name, item->d_type, {}, {}});
    }
    const NameOrder& order = NameOrder::user();
    forEachSlice(items.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            Scanned& item = items[i];
            item.key = order.key(item.name);
            item.entry = lookAt(dir, folder, item.name.c_str(), item.type, root);
        }
    });
    return items;
}

// The walk state of one tree answer. Keys of every object are written in the order
// HTTPResponse::serialize uses (sorted), so the answer reads the same either way.
struct Tree {
    std::string body = "{\"files\":[";  // the answer so far
    std::size_t count = 0;
    std::unordered_set<std::string> seen;
    bool truncated = false;

    void add(std::string_view path, std::int64_t size) {
        if (count++ > 0) body += ',';
        body += "{\"path\":";
        jsontext::appendString(body, path);
        body += ",\"size\":";
        jsontext::appendInteger(body, size);
        body += '}';
    }
};

// Walks the folder `name` in the open folder `parent`, whose resolved location is `folder`.
void walk(int parent, const char* name, const std::string& folder, const std::string& logical,
          int depth, Tree& state, const Root& root) {
    if (depth > treeDepthLimit) return;
    if (!state.seen.insert(folder).second) return;
    const Folder dir = openFolder(parent, name);
    if (!dir) return;

    std::vector<Scanned> items = scan(dir.get(), folder, root);
    std::stable_sort(items.begin(), items.end(),
                     [](const Scanned& a, const Scanned& b) { return a.key < b.key; });
    for (const Scanned& item : items) {
        if (state.count >= treeFileLimit) {
            state.truncated = true;
            return;
        }
        if (!item.entry) continue;
        const Entry& entry = *item.entry;
        const std::string path = paths::joinLogical(logical, item.name);
        if (entry.folder && entry.resolved.empty()) {
            walk(::dirfd(dir.get()), item.name.c_str(), paths::join(folder, item.name), path,
                 depth + 1, state, root);
            if (state.truncated) return;
        } else if (entry.folder) {
            // A link to a folder inside: its target is opened beneath the root, not through it.
            const std::optional<beneath::Parent> target =
                beneath::openParent(root.folder, paths::relativeTo(root.path, entry.resolved));
            if (!target) continue;
            walk(target->folder.get(), target->name.c_str(), entry.resolved, path, depth + 1, state,
                 root);
            if (state.truncated) return;
        } else {
            state.add(path, entry.size);
        }
    }
}

}  // namespace

void TransferServer::list(int socket, int parent, const std::string& name,
                          const std::string& folder, const std::string& logical) const {
    const Folder dir = openFolder(parent, name.c_str());
    if (!dir && beneath::refusedLink(errno)) {
        return HTTPResponse::json(socket, 404, {{"error", "Not found"}});
    }
    if (!dir) return HTTPResponse::json(socket, 500, {{"error", "Couldn't read that folder"}});

    const std::vector<Scanned> items = scan(dir.get(), folder, {rootPath_, rootFolder_.get()});
    // Sorting positions rather than records keeps the moves small.
    std::vector<const Scanned*> sorted;
    sorted.reserve(items.size());
    for (const Scanned& item : items) {
        if (item.entry) sorted.push_back(&item);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Scanned* a, const Scanned* b) {
        if (a->entry->folder != b->entry->folder) return a->entry->folder;
        return a->key < b->key;
    });

    std::string body = "{\"entries\":[";
    body.reserve(64 + sorted.size() * 80);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const Scanned& item = *sorted[i];
        const Entry& entry = *item.entry;
        body += i == 0 ? "{\"dir\":" : ",{\"dir\":";
        jsontext::appendBool(body, entry.folder);
        body += ",\"modified\":";
        jsontext::appendInteger(body, entry.modified);
        body += ",\"name\":";
        jsontext::appendString(body, item.name);
        body += ",\"size\":";
        jsontext::appendInteger(body, entry.folder ? 0 : entry.size);
        body += '}';
    }
    body += "],\"path\":";
    jsontext::appendString(body, logical);
    body += '}';
    HTTPResponse::jsonText(socket, 200, body);
}

void TransferServer::tree(int socket, int parent, const std::string& name,
                          const std::string& folder, const std::string& logical) const {
    Tree state;
    walk(parent, name.c_str(), folder, logical, 0, state, {rootPath_, rootFolder_.get()});
    std::string& body = state.body;
    body += "],\"path\":";
    jsontext::appendString(body, logical);
    body += ",\"truncated\":";
    jsontext::appendBool(body, state.truncated);
    body += '}';
    HTTPResponse::jsonText(socket, 200, body);
}

}  // namespace transfercore
