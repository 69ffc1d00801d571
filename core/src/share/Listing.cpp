// GET /api/list: one folder, folders first, and the reading of one folder it shares with the
// tree.
#include "http/JsonText.hpp"
#include "platform/Beneath.hpp"
#include "platform/Sys.hpp"
#include "share/Collation.hpp"
#include "share/Paths.hpp"
#include "share/Scan.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/ThreadAnnotations.hpp"
#include "transfercore/TransferServer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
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

// Helper threads not given out: one per core, as the work they share is the kernel's and the
// machine's to do.
std::atomic<std::size_t> helpersLeft{std::max(2u, std::thread::hardware_concurrency())};

}  // namespace

HelperBudget::HelperBudget(std::size_t wanted) : granted_(0) {
    std::size_t left = helpersLeft.load(std::memory_order_relaxed);
    std::size_t take;
    do {
        take = std::min(left, wanted);
    } while (take > 0 &&
             !helpersLeft.compare_exchange_weak(left, left - take, std::memory_order_relaxed));
    granted_ = take;
}

HelperBudget::~HelperBudget() {
    helpersLeft.fetch_add(granted_, std::memory_order_relaxed);
}

namespace {

const struct timespec& modificationTime(const struct stat& info) {
    return sys::modificationTime(info);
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

// Big folders are worked on by a few threads at once: one stat per entry is most of the time a
// listing takes, and the kernel serves stats of one folder in parallel well; sorting and
// writing the answer of a big folder are shared out the same way.
constexpr std::size_t entriesPerHelper = 2048;
constexpr std::size_t maxHelpers = 8;

// Entries of a listing past which the memory it took is handed back to the system at once.
constexpr std::size_t giveBackAfter = 16384;

// How many slices `count` items are worth: one per `entriesPerHelper`, at most one per core
// and `maxHelpers`.
std::size_t slicesFor(std::size_t count) {
    const std::size_t threads =
        std::min<std::size_t>(maxHelpers, std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp<std::size_t>(count / entriesPerHelper, 1, threads);
}

// Runs `work(i)` for every i in [0, count) on this thread and on as many helper threads as the
// budget gives (at most one per item), and returns when all are done.
template <typename Work>
void inParallel(std::size_t count, const Work& work) {
    if (count == 0) return;
    std::atomic<std::size_t> next = 0;
    const auto share = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
    };
    const HelperBudget budget(count - 1);
    std::vector<std::thread> helpers;
    for (std::size_t i = 0; i < budget.granted(); ++i) {
        try {
            helpers.emplace_back(share);
        } catch (const std::system_error&) {
            break;
        }
    }
    share();
    for (std::thread& helper : helpers) helper.join();
}

// The bounds of slice `index` of `slices` over [0, count).
std::pair<std::size_t, std::size_t> sliceOf(std::size_t index, std::size_t slices,
                                            std::size_t count) {
    const std::size_t size = (count + slices - 1) / slices;
    return {std::min(count, index * size), std::min(count, (index + 1) * size)};
}

// Runs `work(begin, end)` over slices of [0, count) in parallel, one slice per thread.
template <typename Work>
void forEachSlice(std::size_t count, const Work& work) {
    const std::size_t slices = slicesFor(count);
    inParallel(slices, [&](std::size_t index) {
        const auto [begin, end] = sliceOf(index, slices, count);
        if (begin < end) work(begin, end);
    });
}

// Names read in one go before helpers are asked in; a folder that ends sooner is done on the
// request's thread alone.
constexpr std::size_t batchSize = 4096;

// A batch of a folder's names, and its visible entries in listing order once looked at.
struct Batch {
    std::vector<Scanned> items;
    std::vector<const Scanned*> sorted;
};

// The listing's order: folders first, then names.
bool listedBefore(const Scanned* a, const Scanned* b) {
    if (a->entry->folder != b->entry->folder) return a->entry->folder;
    return a->key < b->key;
}

// Looks at every name of `batch` and sorts its visible entries.
void settle(Batch& batch, DIR* dir, const std::string& folder, const Root& root) {
    const NameOrder& order = NameOrder::user();
    batch.sorted.reserve(batch.items.size());
    for (Scanned& item : batch.items) {
        item.key = order.key(item.name);
        item.entry = lookAt(dir, folder, item.name.c_str(), item.type, root);
        if (item.entry) batch.sorted.push_back(&item);
    }
    // Sorting positions rather than records keeps the moves small.
    std::stable_sort(batch.sorted.begin(), batch.sorted.end(), listedBefore);
}

// Reads up to `batchSize` names; the batch is short only when the folder has no more.
std::unique_ptr<Batch> readBatch(DIR* dir) {
    auto batch = std::make_unique<Batch>();
    batch->items.reserve(batchSize);
    while (batch->items.size() < batchSize) {
        const dirent* item = ::readdir(dir);
        if (item == nullptr) break;
        if (isHidden(item->d_name)) continue;
        batch->items.push_back({item->d_name, item->d_type, {}, {}});
    }
    return batch;
}

// Batches handed from the thread that reads the folder to the threads that look at them.
class Batches {
  public:
    // Adds a batch read; `last` when the folder has no more.
    void add(std::unique_ptr<Batch> batch, bool last) {
        {
            MutexLock hold(lock_);
            batches_.push_back(std::move(batch));
            finished_ = last;
        }
        changed_.notify_all();
    }
    // The next batch nobody has taken, waiting for the reader; nothing once all are taken.
    // (The analysis does not follow std::unique_lock; the lock is held throughout.)
    Batch* take() NO_THREAD_SAFETY_ANALYSIS {
        std::unique_lock<Mutex> hold(lock_);
        changed_.wait(hold, [this]() NO_THREAD_SAFETY_ANALYSIS {
            return taken_ < batches_.size() || finished_;
        });
        return waitingBatch();
    }
    // The same without waiting: for the reader, between batches.
    Batch* takeReady() {
        MutexLock hold(lock_);
        return waitingBatch();
    }
    // Every batch, once all threads are done with them.
    std::vector<std::unique_ptr<Batch>> all() {
        MutexLock hold(lock_);
        return std::move(batches_);
    }

  private:
    Batch* waitingBatch() REQUIRES(lock_) {
        return taken_ < batches_.size() ? batches_[taken_++].get() : nullptr;
    }

    Mutex lock_;
    std::condition_variable_any changed_;
    std::vector<std::unique_ptr<Batch>> batches_ GUARDED_BY(lock_);
    std::size_t taken_ GUARDED_BY(lock_) = 0;
    bool finished_ GUARDED_BY(lock_) = false;
};

// The visible entries of the open folder in listing order, pointing into `kept`.
//
// A big folder is read on this thread while helpers look at and sort the batches already
// read (the stats take most of the time, and the kernel serves stats of one folder in
// parallel well); the sorted batches are then merged. A merge keeps equal names in the order
// the batches had them, so the result is the one a stable sort of the whole folder gives.
std::vector<const Scanned*> sortedEntries(DIR* dir, const std::string& folder, const Root& root,
                                          std::vector<std::unique_ptr<Batch>>& kept) {
    std::unique_ptr<Batch> first = readBatch(dir);
    if (first->items.size() < batchSize) {
        settle(*first, dir, folder, root);
        std::vector<const Scanned*> sorted = std::move(first->sorted);
        kept.push_back(std::move(first));
        return sorted;
    }

    Batches batches;
    batches.add(std::move(first), false);
    const HelperBudget budget(
        std::min<std::size_t>(maxHelpers, std::max(1u, std::thread::hardware_concurrency())) - 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < budget.granted(); ++i) {
        try {
            threads.emplace_back([&] {
                while (Batch* batch = batches.take()) settle(*batch, dir, folder, root);
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    for (bool last = false; !last;) {
        std::unique_ptr<Batch> batch = readBatch(dir);
        last = batch->items.size() < batchSize;
        batches.add(std::move(batch), last);
        // Without helpers (none could be had) the batches are settled as they come.
        if (threads.empty()) {
            while (Batch* ready = batches.takeReady()) settle(*ready, dir, folder, root);
        }
    }
    while (Batch* batch = batches.take()) settle(*batch, dir, folder, root);
    for (std::thread& thread : threads) thread.join();
    kept = batches.all();

    std::vector<std::vector<const Scanned*>> runs;
    runs.reserve(kept.size());
    for (const auto& batch : kept) runs.push_back(std::move(batch->sorted));
    while (runs.size() > 1) {
        std::vector<std::vector<const Scanned*>> merged((runs.size() + 1) / 2);
        inParallel(merged.size(), [&](std::size_t index) {
            if (2 * index + 1 == runs.size()) {
                merged[index] = std::move(runs[2 * index]);
                return;
            }
            const std::vector<const Scanned*>& one = runs[2 * index];
            const std::vector<const Scanned*>& other = runs[2 * index + 1];
            merged[index].resize(one.size() + other.size());
            std::merge(one.begin(), one.end(), other.begin(), other.end(), merged[index].begin(),
                       listedBefore);
        });
        runs = std::move(merged);
    }
    return std::move(runs.front());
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

using share::Batch;
using share::Entry;
using share::Folder;
using share::giveBackAfter;
using share::inParallel;
using share::openFolder;
using share::scan;
using share::Scanned;
using share::sliceOf;
using share::slicesFor;
using share::sortedEntries;

void TransferServer::list(int socket, int parent, const std::string& name,
                          const std::string& folder, const std::string& logical) const {
    const Folder dir = openFolder(parent, name.c_str());
    if (!dir && beneath::refusedLink(errno)) {
        return HTTPResponse::json(socket, 404, {{"error", "Not found"}});
    }
    if (!dir) return HTTPResponse::json(socket, 500, {{"error", "Couldn't read that folder"}});

    std::vector<std::unique_ptr<Batch>> batches;
    const std::vector<const Scanned*> sorted =
        sortedEntries(dir.get(), folder, {rootPath_, rootFolder_.get()}, batches);

    // The entries are written in slices too, and sent as they are, one piece per slice.
    const std::size_t pieces = slicesFor(sorted.size());
    std::vector<std::string> written(pieces);
    inParallel(pieces, [&](std::size_t index) {
        const auto [begin, end] = sliceOf(index, pieces, sorted.size());
        std::string& body = written[index];
        body.reserve((end - begin) * 80);
        for (std::size_t i = begin; i < end; ++i) {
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
    });
    std::string end = "],\"path\":";
    jsontext::appendString(end, logical);
    end += '}';
    std::vector<std::string_view> body;
    body.reserve(pieces + 2);
    body.emplace_back("{\"entries\":[");
    body.insert(body.end(), written.begin(), written.end());
    body.emplace_back(end);
    HTTPResponse::jsonPieces(socket, 200, body);

    // A big folder's records were made on the helpers' threads, whose pools the allocator would
    // keep once they are freed.
    if (sorted.size() >= giveBackAfter) {
        written.clear();
        batches.clear();
        sys::giveBackFreedMemory();
    }
}

}  // namespace transfercore
