// GET /api/tree: every file below a folder, depth-first in name order within fixed limits.
//
// Reading a folder (open, names, one stat per entry, links resolved, sort keys, sort) does not
// depend on the logical path by which the walk reaches it, so helper threads read folders ahead
// into a table keyed by resolved location while this thread walks them in the answer's order.
// The walk alone decides what the answer holds (seen folders, depth and file limits); a folder
// it needs that nobody has read yet is read on the spot, so what was read ahead never shows.
#include "share/Tree.hpp"

#include "http/JsonText.hpp"
#include "platform/Beneath.hpp"
#include "share/Collation.hpp"
#include "share/Paths.hpp"
#include "share/SharedFolder.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/ThreadAnnotations.hpp"
#include "transfercore/UniqueFd.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace transfercore::share {

namespace {

// Bytes of the answer written into one piece, which is freed once it has been sent.
constexpr std::size_t pieceSize = 64 << 10;

// The walk state of one tree answer. Keys of every object are written in the order
// HTTPResponse::serialize uses (sorted), so the answer reads the same either way.
struct Tree {
    std::vector<std::string> pieces = {"{\"files\":["};  // the answer so far
    std::size_t count = 0;
    std::unordered_set<std::string> seen;
    bool truncated = false;
    TreeEnd end = TreeEnd::whole;
    int socket = -1;
    AnswerBudget::Charge* budget = nullptr;
    std::size_t folders = 0;  // taken by the walk

    // Whether the walk is to go no further.
    bool over() const { return truncated || end != TreeEnd::whole; }

    // Takes `bytes` from the budget; false (and the walk ends) when it has none to give.
    bool take(std::size_t bytes) {
        if (budget == nullptr || budget->grow(bytes)) return true;
        end = TreeEnd::overBudget;
        return false;
    }
    void giveBack(std::size_t bytes) {
        if (budget != nullptr) budget->shrink(bytes);
    }

    void add(std::string_view path, std::int64_t size) {
        if (pieces.back().size() >= pieceSize) {
            if (!take(pieceSize + pieceSize / 4)) return;
            pieces.emplace_back().reserve(pieceSize + pieceSize / 4);
        }
        std::string& body = pieces.back();
        if (count++ > 0) body += ',';
        body += "{\"path\":";
        jsontext::appendString(body, path);
        body += ",\"size\":";
        jsontext::appendInteger(body, size);
        body += '}';
    }

    void finish(const std::string& logical) {
        std::string& body = pieces.back();
        body += "],\"path\":";
        jsontext::appendString(body, logical);
        body += ",\"truncated\":";
        jsontext::appendBool(body, truncated);
        body += '}';
    }

    std::string joined(const std::string& logical) {
        finish(logical);
        std::string out;
        for (const std::string& piece : pieces) out += piece;
        return out;
    }
};

// The memory a folder's entries hold.
std::size_t bytesOf(const std::vector<Scanned>& items) {
    std::size_t bytes = items.capacity() * sizeof(Scanned);
    for (const Scanned& item : items) {
        bytes += heapBytes(item.name) + heapBytes(item.key);
        if (item.entry) bytes += heapBytes(item.entry->resolved);
    }
    return bytes;
}

void sortByName(std::vector<Scanned>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const Scanned& a, const Scanned& b) { return a.key < b.key; });
}

// Walks the folder `name` in the open folder `parent`, whose resolved location is `folder`.
void walk(int parent, const char* name, const std::string& folder, const std::string& logical,
          int depth, Tree& state, const Root& root) {
    if (depth > treeDepthLimit) return;
    if (!state.seen.insert(folder).second) return;
    const Folder dir = openFolder(parent, name);
    if (!dir) {
        if (outOfResources(errno)) state.end = TreeEnd::outOfResources;
        return;
    }

    std::vector<Scanned> items = scan(dir.get(), folder, root);
    sortByName(items);
    for (const Scanned& item : items) {
        if (state.end != TreeEnd::whole) return;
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
            if (state.over()) return;
        } else if (entry.folder) {
            // A link to a folder inside: its target is opened beneath the root, not through it.
            const std::optional<beneath::Parent> target =
                beneath::openParent(root.folder, paths::relativeTo(root.path, entry.resolved));
            if (!target) continue;
            walk(target->folder.get(), target->name.c_str(), entry.resolved, path, depth + 1, state,
                 root);
            if (state.over()) return;
        } else {
            state.add(path, entry.size);
        }
    }
}

// Opens the folder at the resolved location `folder` (which holds no link) beneath the root,
// refusing any link met on the way, as every other open beneath it does.
Folder openLocation(const Root& root, const std::string& folder) {
    UniqueFd fd =
        beneath::open(root.folder, paths::relativeTo(root.path, folder), O_RDONLY | O_DIRECTORY);
    if (!fd) return nullptr;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return nullptr;
    fd.release();
    return Folder(dir);
}

// The location a folder entry of `folder` leads to.
std::string locationOf(const std::string& folder, const Scanned& item) {
    return item.entry->resolved.empty() ? paths::join(folder, item.name) : item.entry->resolved;
}

// Entries that reading ahead may hold beyond those the walk has taken: enough for a full answer
// and the folders around it, and a bound on what a huge tree costs past what its answer needs.
constexpr std::size_t readAheadEntries = 2 * treeFileLimit;
// How often a helper reading a big folder looks whether it should give up.
constexpr std::size_t entriesPerCheck = 256;

using Sorted = std::optional<std::vector<Scanned>>;  // nothing: the folder could not be read

// A folder's entries as the walk takes them, with what the budget holds for them.
struct Taken {
    Sorted items;
    std::size_t bytes = 0;
    TreeEnd end = TreeEnd::whole;  // why there are none, when that ends the walk
};

// Folders read ahead for one walk, and the helper threads that read them.
class ReadAhead {
  public:
    // `charge`: the answer's share of the budget, which every folder read ahead takes from
    // (none: unbounded).
    ReadAhead(const Root& root, AnswerBudget::Charge* charge) : root_(root), charge_(charge) {}
    ~ReadAhead() { stop(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts up to `count` helpers; fewer when threads cannot be had. Only the walk's thread.
    void start(std::size_t count) {
        budget_ = std::make_unique<HelperBudget>(count);
        for (std::size_t i = 0; i < budget_->granted(); ++i) {
            try {
                helpers_.emplace_back([this] {
                    try {
                        help();
                    } catch (...) {
                        // This helper ends; the walk reads what it would have read.
                    }
                });
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    // Ends reading ahead and waits for the helpers. Only the walk's thread.
    void stop() {
        {
            MutexLock hold(lock_);
            stopping_ = true;
        }
        halt_ = true;
        queued_.notify_all();
        for (std::thread& helper : helpers_) helper.join();
        helpers_.clear();
        budget_.reset();
        // What was read ahead and never taken is given back.
        std::size_t held = 0;
        {
            MutexLock hold(lock_);
            for (auto& [folder, slot] : slots_) {
                if (slot.state != State::read) continue;
                held += std::exchange(slot.bytes, 0);
                slot.items.reset();
            }
        }
        if (charge_ != nullptr) charge_->shrink(held);
    }

    // Marks `folder` as the walk's own, read by it: reading ahead leaves it alone.
    void claim(const std::string& folder) {
        MutexLock hold(lock_);
        slots_[folder].state = State::taken;
    }

    // Queues the subfolders among `items` (those of `folder`, at `depth`) for reading ahead.
    void offer(const std::vector<Scanned>& items, const std::string& folder, int depth) {
        bool queued;
        {
            MutexLock hold(lock_);
            queued = offerLocked(items, folder, depth);
        }
        if (queued) queued_.notify_all();
    }

    // The sorted entries of `folder` (at `depth`), as read ahead or, failing that, read now.
    // The budget holds their bytes until the walk gives them back.
    Taken take(const std::string& folder, int depth) {
        {
            MutexLock hold(lock_);
            for (;;) {
                const auto found = slots_.find(folder);
                if (found == slots_.end() || found->second.state == State::queued) {
                    slots_[folder].state = State::taken;
                    break;
                }
                Slot& slot = found->second;
                if (slot.state == State::read) {
                    Taken taken{std::move(slot.items), std::exchange(slot.bytes, 0)};
                    slot.items.reset();
                    slot.state = State::taken;
                    held_ -= taken.items ? taken.items->size() : 0;
                    return taken;
                }
                if (slot.state == State::taken) break;  // never the case for one walk
                read_.wait(lock_);                      // a helper is reading it
            }
        }
        // Nobody read it: this thread reads it now, and helpers may go on below it.
        Taken taken;
        const Folder dir = openLocation(root_, folder);
        if (!dir) {
            if (outOfResources(errno)) taken.end = TreeEnd::outOfResources;
            return taken;
        }
        taken.items = scan(dir.get(), folder, root_);
        taken.bytes = bytesOf(*taken.items);
        if (charge_ != nullptr && !charge_->grow(taken.bytes)) {
            return Taken{std::nullopt, 0, TreeEnd::overBudget};
        }
        sortByName(*taken.items);
        offer(*taken.items, folder, depth);
        return taken;
    }

  private:
    enum class State { queued, reading, read, taken };
    struct Slot {
        State state = State::queued;
        Sorted items;
        std::size_t bytes = 0;  // what the budget holds for them
    };

    // Gives whether it queued any.
    bool offerLocked(const std::vector<Scanned>& items, const std::string& folder, int depth)
        REQUIRES(lock_) {
        if (depth + 1 > treeDepthLimit || stopping_ || halt_) return false;
        const std::size_t first = pending_.size();
        for (const Scanned& item : items) {
            if (!item.entry || !item.entry->folder) continue;
            std::string location = locationOf(folder, item);
            if (!slots_.try_emplace(location).second) continue;
            pending_.push_back({std::move(location), depth + 1});
        }
        // The walk takes them first to last; helpers take the newest first, so this folder's
        // subfolders are read in the order the walk needs them.
        std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end());
        return pending_.size() > first;
    }

    void help() {
        MutexLock hold(lock_);
        for (;;) {
            while (!stopping_ && pending_.empty()) queued_.wait(lock_);
            if (stopping_) return;
            auto [folder, depth] = std::move(pending_.back());
            pending_.pop_back();
            Slot& slot = slots_[folder];
            if (slot.state != State::queued) continue;
            slot.state = State::reading;

            lock_.unlock();
            std::optional<Sorted> items;
            std::size_t bytes = 0;
            try {
                items = readAlone(folder);
                if (items && *items) {
                    bytes = bytesOf(**items);
                    if (charge_ != nullptr && !charge_->grow(bytes)) {
                        // Past the answer's share: reading ahead ends, and so will the walk.
                        items.reset();
                        bytes = 0;
                        halt_ = true;
                    }
                }
            } catch (const std::bad_alloc&) {
                // Left as if cut short: the walk reads it itself, and fails there if it must.
                items.reset();
            }
            lock_.lock();

            bool queued = false;
            Slot& done = slots_[folder];
            if (!items) {
                // Cut short: the walk reads it itself if it ever needs it.
                done.state = State::queued;
            } else {
                done.state = State::read;
                done.items = std::move(*items);
                done.bytes = bytes;
                if (done.items) {
                    held_ += done.items->size();
                    for (const Scanned& item : *done.items) {
                        if (item.entry && !item.entry->folder) ++files_;
                    }
                    if (files_ >= treeFileLimit || held_ >= readAheadEntries) {
                        // Enough for the walk to reach the limit, or more held than it takes.
                        halt_ = true;
                        pending_.clear();
                    } else {
                        queued = offerLocked(*done.items, folder, depth);
                    }
                }
            }
            read_.notify_one();  // only the walk waits for a read
            if (queued) queued_.notify_all();
        }
    }

    // Reads one folder on this helper, alone: the helpers already share the work out. Nothing
    // when reading ahead ended meanwhile.
    std::optional<Sorted> readAlone(const std::string& folder) {
        const Folder dir = openLocation(root_, folder);
        // Descriptors or memory running out says nothing of the folder: the walk tries again.
        if (!dir) return outOfResources(errno) ? std::nullopt : std::optional<Sorted>(Sorted());
        const NameOrder& order = NameOrder::user();
        std::vector<Scanned> items;
        while (const dirent* item = ::readdir(dir.get())) {
            if (isHidden(item->d_name)) continue;
            if (items.size() % entriesPerCheck == entriesPerCheck - 1 && halt_) {
                return std::nullopt;
            }
            Scanned& scanned = items.emplace_back();
            scanned.name = item->d_name;
            scanned.type = item->d_type;
            scanned.key = order.key(scanned.name);
            scanned.entry = lookAt(dir.get(), folder, scanned.name.c_str(), scanned.type, root_);
        }
        sortByName(items);
        return Sorted(std::move(items));
    }

    const Root root_;
    AnswerBudget::Charge* const charge_;
    Mutex lock_;
    std::condition_variable_any queued_;  // work for the helpers, or the end
    std::condition_variable_any read_;    // a folder read ahead, or given up
    std::unordered_map<std::string, Slot> slots_ GUARDED_BY(lock_);
    std::vector<std::pair<std::string, int>> pending_ GUARDED_BY(lock_);  // the next one last
    std::size_t files_ GUARDED_BY(lock_) = 0;  // files among the folders read ahead
    std::size_t held_ GUARDED_BY(lock_) = 0;   // entries read ahead, not yet taken
    bool stopping_ GUARDED_BY(lock_) = false;
    std::atomic<bool> halt_{false};     // no more reading ahead; set with lock_ held or at the end
    std::vector<std::thread> helpers_;  // only the walk's thread
    std::unique_ptr<HelperBudget> budget_;  // only the walk's thread
};

void walkAhead(ReadAhead& ahead, const std::string& folder, const std::string& logical, int depth,
               Tree& state);

// Walks the entries of the folder `folder` (at `depth`), already read and sorted, as `walk`
// above does.
void walkEntries(ReadAhead& ahead, const std::vector<Scanned>& items, const std::string& folder,
                 const std::string& logical, int depth, Tree& state) {
    for (const Scanned& item : items) {
        if (state.end != TreeEnd::whole) return;
        if (state.count >= treeFileLimit) {
            state.truncated = true;
            return;
        }
        if (!item.entry) continue;
        const std::string path = paths::joinLogical(logical, item.name);
        if (item.entry->folder) {
            walkAhead(ahead, locationOf(folder, item), path, depth + 1, state);
            if (state.over()) return;
        } else {
            state.add(path, item.entry->size);
        }
    }
}

// How many folders the walk takes between looks at whether its phone is still there.
constexpr std::size_t foldersPerLook = 32;

// The walk of `walk` above over folders read ahead. It stops once the phone has gone: an answer
// nobody will read is not worth the disk's time.
void walkAhead(ReadAhead& ahead, const std::string& folder, const std::string& logical, int depth,
               Tree& state) {
    if (depth > treeDepthLimit) return;
    if (!state.seen.insert(folder).second) return;
    if (state.socket >= 0 && ++state.folders % foldersPerLook == 0 && askerGone(state.socket)) {
        state.end = TreeEnd::askerGone;
        return;
    }
    Taken taken = ahead.take(folder, depth);
    if (taken.end != TreeEnd::whole) state.end = taken.end;
    if (taken.items) walkEntries(ahead, *taken.items, folder, logical, depth, state);
    taken.items.reset();
    state.giveBack(taken.bytes);
}

// The answer of treeReadAhead, in pieces, into `state`.
void readAheadInto(Tree& state, const Root& root, int parent, const std::string& name,
                   const std::string& folder, const std::string& logical, std::size_t helpers) {
    state.seen.insert(folder);
    const Folder dir = openFolder(parent, name.c_str());
    if (!dir) {
        if (outOfResources(errno)) state.end = TreeEnd::outOfResources;
        return state.finish(logical);
    }
    std::vector<Scanned> items = scan(dir.get(), folder, root);
    const std::size_t bytes = bytesOf(items);
    if (!state.take(bytes)) return;
    sortByName(items);

    ReadAhead ahead(root, state.budget);
    ahead.claim(folder);
    ahead.offer(items, folder, 0);
    const bool subfolders = std::any_of(items.begin(), items.end(), [](const Scanned& item) {
        return item.entry && item.entry->folder;
    });
    if (subfolders) ahead.start(helpers);

    walkEntries(ahead, items, folder, logical, 0, state);
    ahead.stop();
    items = {};
    state.giveBack(bytes);
    state.finish(logical);
}

}  // namespace

std::string treeInOrder(const Root& root, int parent, const std::string& name,
                        const std::string& folder, const std::string& logical) {
    Tree state;
    walk(parent, name.c_str(), folder, logical, 0, state, root);
    return state.joined(logical);
}

std::string treeReadAhead(const Root& root, int parent, const std::string& name,
                          const std::string& folder, const std::string& logical,
                          std::size_t helpers) {
    Tree state;
    readAheadInto(state, root, parent, name, folder, logical, helpers);
    std::string out;
    for (const std::string& piece : state.pieces) out += piece;
    return out;
}

TreeBody treeBody(const Root& root, int parent, const std::string& name, const std::string& folder,
                  const std::string& logical, std::size_t helpers, int socket,
                  AnswerBudget::Charge* budget) {
    Tree state;
    state.socket = socket;
    state.budget = budget;
    if (state.take(state.pieces.front().capacity())) {
        readAheadInto(state, root, parent, name, folder, logical, helpers);
    }
    TreeBody body{state.end, {}};
    if (body.end == TreeEnd::whole) body.pieces = std::move(state.pieces);
    return body;
}

std::size_t treeHelpers() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

void SharedFolder::treeOf(int socket, int parent, const std::string& name,
                          const std::string& folder, const std::string& logical,
                          AnswerBudget::Charge& budget) const {
    TreeBody tree;
    try {
        tree = treeBody({rootPath_, rootFolder_.get()}, parent, name, folder, logical,
                        treeHelpers(), socket, &budget);
    } catch (const std::bad_alloc&) {
        return HTTPResponse::error(socket, 500, "Not enough memory to list that folder");
    }
    switch (tree.end) {
        case TreeEnd::askerGone:
            return;
        case TreeEnd::outOfResources:
        case TreeEnd::overBudget:
            return answerBusy(socket);
        case TreeEnd::whole:
            break;
    }
    // Only the answer is left, held until it has gone.
    std::size_t answer = 0;
    for (const std::string& piece : tree.pieces) answer += piece.capacity();
    budget.shrink(budget.held() - std::min(budget.held(), answer));
    HTTPResponse::jsonOwnedPieces(socket, 200, tree.pieces,
                                  [&budget](std::size_t bytes) { budget.shrink(bytes); });
}

}  // namespace transfercore::share
