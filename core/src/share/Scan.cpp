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
#include <list>
#include <map>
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
    struct Waiting {
        bool given = false;
    };
    struct Phone {
        std::size_t taken = 0;
        std::list<Waiting*> queue;  // first come, first given
    };
    std::mutex lock;
    std::condition_variable given;
    std::map<std::string, Phone> phones;  // only those holding or waiting for a turn
};
Turns& turns() {
    static Turns* all = new Turns;
    return *all;
}
}  // namespace

BigAnswerTurn::BigAnswerTurn(const std::string& who, const std::function<bool()>& gone)
    : who_(who) {
    static const std::size_t most = std::max<std::size_t>(1, sys::usableCores());
    Turns& all = turns();
    std::unique_lock<std::mutex> hold(all.lock);
    Turns::Phone& phone = all.phones[who_];
    if (phone.taken < most && phone.queue.empty()) {
        ++phone.taken;
        held_ = true;
        return;
    }
    Turns::Waiting waiting;
    const auto place = phone.queue.insert(phone.queue.end(), &waiting);
    // The asker is looked at now and then, so that one that left gives its place up.
    auto look = std::chrono::steady_clock::now();
    while (!waiting.given) {
        look += std::chrono::milliseconds(100);
        all.given.wait_until(hold, look, [&] { return waiting.given; });
        if (waiting.given) break;
        hold.unlock();
        const bool left = gone();
        hold.lock();
        if (left && !waiting.given) {
            phone.queue.erase(place);
            if (phone.taken == 0 && phone.queue.empty()) all.phones.erase(who_);
            return;
        }
    }
    held_ = true;  // counted in `taken` by whoever gave it
}

BigAnswerTurn::~BigAnswerTurn() {
    if (!held_) return;
    Turns& all = turns();
    {
        std::lock_guard<std::mutex> hold(all.lock);
        const auto phone = all.phones.find(who_);
        if (phone->second.queue.empty()) {
            if (--phone->second.taken == 0) all.phones.erase(phone);
            return;
        }
        // Handed on as it stands, so that nobody coming in later takes it first.
        phone->second.queue.front()->given = true;
        phone->second.queue.pop_front();
    }
    all.given.notify_all();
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
