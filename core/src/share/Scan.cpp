#include "share/Scan.hpp"

#include "platform/Beneath.hpp"
#include "platform/Sys.hpp"
#include "share/Collation.hpp"
#include "share/Paths.hpp"
#include "transfercore/HTTPResponse.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

namespace transfercore::share {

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

bool outOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

void answerBusy(int socket) {
    // What the server holds for other answers is mostly gone within a second.
    HTTPResponse::error(socket, 503, "Too busy to answer that now; try again shortly",
                        {{"Retry-After", "1"}});
}

bool askerGone(int socket) {
    char byte;
    const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

namespace {

// Helper threads not given out: one per core, as the work they share is the kernel's and the
// machine's to do.
std::atomic<std::size_t> helpersLeft{std::max(2u, std::thread::hardware_concurrency())};

}  // namespace

namespace {
// Never destroyed: a worker may still hand its turn back while the process exits.
struct Turns {
    std::mutex lock;
    std::condition_variable freed;
    std::size_t taken = 0;
};
Turns& turns() {
    static Turns* all = new Turns;
    return *all;
}
}  // namespace

BigAnswerTurn::BigAnswerTurn(const std::function<bool()>& gone) {
    static const std::size_t most = std::max<std::size_t>(1, sys::usableCores());
    Turns& all = turns();
    std::unique_lock<std::mutex> hold(all.lock);
    // The asker is looked at now and then, so that one that left gives its place up.
    while (all.taken >= most) {
        if (all.freed.wait_for(hold, std::chrono::milliseconds(100)) == std::cv_status::timeout) {
            hold.unlock();
            const bool left = gone();
            hold.lock();
            if (left) return;
        }
    }
    ++all.taken;
    held_ = true;
}

BigAnswerTurn::~BigAnswerTurn() {
    if (!held_) return;
    Turns& all = turns();
    {
        std::lock_guard<std::mutex> hold(all.lock);
        --all.taken;
    }
    all.freed.notify_one();
}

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

HelperThreads::~HelperThreads() {
    if (threads_.empty()) return;
    if (release_) release_();
    for (std::thread& thread : threads_) thread.join();
}

bool HelperThreads::start(std::function<void()> body) {
    try {
        threads_.emplace_back([this, body = std::move(body)] {
            try {
                body();
            } catch (...) {
                const std::lock_guard<std::mutex> hold(failureLock_);
                if (!failure_) failure_ = std::current_exception();
            }
        });
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void HelperThreads::join() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    const std::lock_guard<std::mutex> hold(failureLock_);
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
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

}  // namespace transfercore::share
