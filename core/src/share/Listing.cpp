// GET /api/list: one folder, folders first, and the reading of one folder it shares with the
// tree.
#include "http/JsonText.hpp"
#include "platform/Beneath.hpp"
#include "share/Collation.hpp"
#include "share/Paths.hpp"
#include "share/Scan.hpp"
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
#include <vector>

namespace transfercore {

namespace share {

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

namespace {

const struct timespec& modificationTime(const struct stat& info) {
#if defined(__APPLE__)
    return info.st_mtimespec;
#else
    return info.st_mtim;
#endif
}

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace share

using share::Entry;
using share::Folder;
using share::openFolder;
using share::scan;
using share::Scanned;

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

}  // namespace transfercore
