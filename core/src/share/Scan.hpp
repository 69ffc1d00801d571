// Internal to TransferCore. Reading one folder's visible entries as the listing and the tree
// see them: opened beneath the shared folder with no link followed, each entry looked at once,
// links resolved and kept inside the shared folder.
#pragma once

#include <dirent.h>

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

// Every visible entry of the open folder, looked at, in the order the file system gives. Big
// folders are looked at by a few short-lived helper threads.
std::vector<Scanned> scan(DIR* dir, const std::string& folder, const Root& root);

}  // namespace transfercore::share
