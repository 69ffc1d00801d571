// Internal to TransferCore. Reading one folder's visible entries as the listing and the tree
// see them: opened beneath the shared folder with no link followed, each entry looked at once,
// links resolved and kept inside the shared folder.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace transfercore::share {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Folder = std::unique_ptr<DIR, DirCloser>;

// Opens the folder `name` in the open folder `parent` for reading its entries. A link there
// (swapped in after the folder was looked at) is not followed: the folder is not read.
Folder openFolder(int parent, const char* name);

bool isHidden(const char* name);

// Whether `error` says the process ran short of descriptors or memory: a folder that could not
// be opened for that is there all the same, and the answer is to come again later.
bool outOfResources(int error);

// Answers that the server is too busy for this answer now (503, with when to ask again).
void answerBusy(int socket);

// Whether the phone that asked on `socket` has gone (closed or reset its connection), so that
// no answer will reach it. Never waits.
bool askerGone(int socket);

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
std::optional<Entry> lookAt(DIR* dir, const std::string& folder, const char* name,
                            unsigned char type, const Root& root);

// A visible entry with its sort key; `entry` is nothing when it is to be left out.
struct Scanned {
    std::string name;
    unsigned char type = DT_UNKNOWN;
    std::string key;
    std::optional<Entry> entry;
};

// A share of the helper threads that big listings and trees may run at once, all requests
// together: many big requests at once then cost no more threads (nor their memory) than a
// few, and the ones beyond it do their work on their own thread. Returned when destroyed.
class HelperBudget {
  public:
    explicit HelperBudget(std::size_t wanted);
    ~HelperBudget();
    HelperBudget(const HelperBudget&) = delete;
    HelperBudget& operator=(const HelperBudget&) = delete;

    std::size_t granted() const { return granted_; }

  private:
    std::size_t granted_;
};

// A turn to build a big answer (a listing of a big folder), per phone: each keeps a core busy
// for a while, and with more of them building than there are cores the phone's other requests
// (a small listing, the server's info) wait behind them. One phone's big answers never wait for
// another's. The rest wait here, in the order they came, taking no processor time. As many turns
// for each phone as the process may use cores.
class BigAnswerTurn {
  public:
    // Waits for one of the turns of `who`; without one (held() false) when `gone` says the
    // asker has left.
    BigAnswerTurn(const std::string& who, const std::function<bool()>& gone);
    ~BigAnswerTurn();
    BigAnswerTurn(const BigAnswerTurn&) = delete;
    BigAnswerTurn& operator=(const BigAnswerTurn&) = delete;

    bool held() const { return held_; }

  private:
    std::string who_;
    bool held_ = false;
};

// The helper threads of one request, joined however the request's thread leaves it: an
// exception there (memory running out over a big folder) must not find them still running.
// An exception on a helper ends that helper only and comes back out of join(), on the
// request's thread, where the request's own failure handling takes it.
class HelperThreads {
  public:
    // `release` is called before the helpers are waited for when the request's thread leaves
    // by an exception, so that helpers waiting for more work see that none will come.
    explicit HelperThreads(std::function<void()> release = {}) : release_(std::move(release)) {}
    ~HelperThreads();
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    // Starts one helper running `body`; false when no thread could be had.
    bool start(std::function<void()> body);
    bool empty() const { return threads_.empty(); }
    // Waits for every helper, then rethrows the first exception one of them ended with.
    void join();

  private:
    std::function<void()> release_;
    std::vector<std::thread> threads_;
    std::mutex failureLock_;
    std::exception_ptr failure_;  // guarded by failureLock_
};

// Big folders are worked on by a few threads at once: one stat per entry is most of the time a
// listing takes, and the kernel serves stats of one folder in parallel well; sorting and
// writing the answer of a big folder are shared out the same way.
inline constexpr std::size_t entriesPerHelper = 2048;
inline constexpr std::size_t maxHelpers = 8;

// How many slices `count` items are worth: one per `entriesPerHelper`, at most one per core
// and `maxHelpers`.
inline std::size_t slicesFor(std::size_t count) {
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
    HelperThreads helpers([&] { next.store(count, std::memory_order_relaxed); });
    for (std::size_t i = 0; i < budget.granted() && helpers.start(share); ++i) {
    }
    share();
    helpers.join();
}

// The bounds of slice `index` of `slices` over [0, count).
inline std::pair<std::size_t, std::size_t> sliceOf(std::size_t index, std::size_t slices,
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

// Every visible entry of the open folder, looked at, in the order the file system gives. Big
// folders are looked at by a few short-lived helper threads.
std::vector<Scanned> scan(DIR* dir, const std::string& folder, const Root& root);

}  // namespace transfercore::share
