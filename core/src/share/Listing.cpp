// GET /api/list: one folder, folders first. Reading a folder's entries, which the tree shares,
// is share/Scan.cpp.
#include "http/JsonText.hpp"
#include "platform/Beneath.hpp"
#include "platform/Sys.hpp"
#include "share/AnswerBudget.hpp"
#include "share/Collation.hpp"
#include "share/Paths.hpp"
#include "share/Scan.hpp"
#include "share/SharedFolder.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/ThreadAnnotations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace transfercore::share {

namespace {

// Entries of a listing past which the memory it took is handed back to the system at once.
constexpr std::size_t giveBackAfter = 16384;
// The same for a listing given up past its share, by the memory it had taken.
constexpr std::size_t giveBackBytes = 16 << 20;

// Names read in one go before helpers are asked in; a folder that ends sooner is done on the
// request's thread alone.
constexpr std::size_t batchSize = 4096;

// Entries written into one piece of the answer, which is freed once it has been sent.
constexpr std::size_t entriesPerPiece = 2048;

// What the listing keeps of an entry: where its name and sort key are in its batch's text, and
// what it shows of the rest. A batch's names and keys are one block each (a folder of a
// million names costs a few hundred blocks, not two million), the keys freed once the entries
// are in order and the names once the answer is written.
struct Item {
    std::string_view name;  // into the batch's names, each followed by a NUL
    std::string_view key;   // into the batch's keys, once they are all written
    std::int64_t size = 0;
    std::int64_t modified = 0;
    unsigned char type = DT_UNKNOWN;
    bool folder = false;
};

// Thrown where the answer would pass its share of the memory budget; nothing has been sent.
struct OverBudget {};

// A batch of a folder's names, and its visible entries in listing order once looked at.
struct Batch {
    std::string names;
    std::string keys;
    std::vector<Item> items;
    std::vector<Item*> sorted;
    std::size_t charged = 0;  // what the budget holds for it
};

// The memory a batch holds now.
std::size_t bytesOf(const Batch& batch) {
    return batch.names.capacity() + batch.keys.capacity() + batch.items.capacity() * sizeof(Item) +
           batch.sorted.capacity() * sizeof(Item*);
}

// Charges `batch` for what it holds now.
void charge(Batch& batch, AnswerBudget::Charge& budget) {
    const std::size_t now = bytesOf(batch);
    if (now > batch.charged && !budget.grow(now - batch.charged)) throw OverBudget();
    if (now < batch.charged) budget.shrink(batch.charged - now);
    batch.charged = now;
}

// The listing's order: folders first, then names.
bool listedBefore(const Item* a, const Item* b) {
    if (a->folder != b->folder) return a->folder;
    return a->key < b->key;
}

// Looks at every name of `batch` and sorts its visible entries.
void lookAtBatch(Batch& batch, DIR* dir, const std::string& folder, const Root& root,
                 AnswerBudget::Charge& budget) {
    if (budget.refused()) throw OverBudget();
    const NameOrder& order = NameOrder::user();
    batch.sorted.reserve(batch.items.size());
    std::vector<std::uint32_t> keyEnds;
    keyEnds.reserve(batch.items.size());
    for (Item& item : batch.items) {
        const std::optional<Entry> entry = lookAt(dir, folder, item.name.data(), item.type, root);
        if (entry) {
            batch.keys += order.key(item.name);
            item.folder = entry->folder;
            item.size = entry->folder ? 0 : entry->size;
            item.modified = entry->modified;
            batch.sorted.push_back(&item);
        }
        keyEnds.push_back(static_cast<std::uint32_t>(batch.keys.size()));
    }
    std::uint32_t start = 0;
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
        batch.items[i].key = std::string_view(batch.keys).substr(start, keyEnds[i] - start);
        start = keyEnds[i];
    }
    // Sorting positions rather than records keeps the moves small.
    std::stable_sort(batch.sorted.begin(), batch.sorted.end(), listedBefore);
    charge(batch, budget);
}

// Reads up to `batchSize` names; the batch is short only when the folder has no more.
std::unique_ptr<Batch> readBatch(DIR* dir, AnswerBudget::Charge& budget) {
    auto batch = std::make_unique<Batch>();
    batch->items.reserve(batchSize);
    batch->names.reserve(batchSize * 32);
    std::vector<std::size_t> ends;  // of each name in `names`, its NUL excluded
    ends.reserve(batchSize);
    while (batch->items.size() < batchSize) {
        const dirent* item = ::readdir(dir);
        if (item == nullptr) break;
        if (isHidden(item->d_name)) continue;
        batch->items.emplace_back().type = item->d_type;
        batch->names.append(item->d_name, std::strlen(item->d_name) + 1);
        ends.push_back(batch->names.size() - 1);
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        batch->items[i].name = std::string_view(batch->names).substr(start, ends[i] - start);
        start = ends[i] + 1;
    }
    charge(*batch, budget);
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
    // No more batches will come, and those not taken yet are left unsettled.
    void abandon() {
        {
            MutexLock hold(lock_);
            finished_ = true;
            taken_ = batches_.size();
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

// The visible entries of the open folder in listing order, pointing into `kept`. Throws
// OverBudget past the answer's share, and gives up (nothing) once the phone has gone.
//
// A big folder is read on this thread while helpers look at and sort the batches already
// read (the stats take most of the time, and the kernel serves stats of one folder in
// parallel well); the sorted batches are then merged. A merge keeps equal names in the order
// the batches had them, so the result is the one a stable sort of the whole folder gives.
std::optional<std::vector<Item*>> sortedEntries(DIR* dir, const std::string& folder,
                                                const Root& root, int socket,
                                                AnswerBudget::Charge& budget,
                                                std::vector<std::unique_ptr<Batch>>& kept) {
    std::unique_ptr<Batch> first = readBatch(dir, budget);
    if (first->items.size() < batchSize) {
        lookAtBatch(*first, dir, folder, root, budget);
        std::vector<Item*> sorted = std::move(first->sorted);
        kept.push_back(std::move(first));
        return sorted;
    }

    const BigAnswerTurn turn(budget.who(), [socket] { return askerGone(socket); });
    if (!turn.held()) return std::nullopt;
    Batches batches;
    batches.add(std::move(first), false);
    const HelperBudget helpers(
        std::min<std::size_t>(maxHelpers, std::max(1u, std::thread::hardware_concurrency())) - 1);
    HelperThreads threads([&] { batches.abandon(); });
    for (std::size_t i = 0; i < helpers.granted(); ++i) {
        if (!threads.start([&] {
                while (Batch* batch = batches.take()) {
                    lookAtBatch(*batch, dir, folder, root, budget);
                }
            })) {
            break;
        }
    }
    bool gone = false;
    for (bool last = false; !last;) {
        // A phone that has gone, or an answer past its share, ends the reading.
        if (budget.refused() || (gone = askerGone(socket))) {
            batches.abandon();
            break;
        }
        std::unique_ptr<Batch> batch = readBatch(dir, budget);
        last = batch->items.size() < batchSize;
        batches.add(std::move(batch), last);
        // Without helpers (none could be had) the batches are settled as they come.
        if (threads.empty()) {
            while (Batch* ready = batches.takeReady()) {
                lookAtBatch(*ready, dir, folder, root, budget);
            }
        }
    }
    while (Batch* batch = batches.take()) lookAtBatch(*batch, dir, folder, root, budget);
    threads.join();
    kept = batches.all();
    if (budget.refused()) throw OverBudget();
    if (gone) return std::nullopt;

    // The merge holds two sets of positions at its widest.
    std::size_t count = 0;
    for (const auto& batch : kept) count += batch->sorted.size();
    if (!budget.grow(2 * count * sizeof(Item*))) throw OverBudget();
    std::vector<std::vector<Item*>> runs;
    runs.reserve(kept.size());
    for (const auto& batch : kept) runs.push_back(std::move(batch->sorted));
    while (runs.size() > 1) {
        std::vector<std::vector<Item*>> merged((runs.size() + 1) / 2);
        inParallel(merged.size(), [&](std::size_t index) {
            if (2 * index + 1 == runs.size()) {
                merged[index] = std::move(runs[2 * index]);
                return;
            }
            const std::vector<Item*>& one = runs[2 * index];
            const std::vector<Item*>& other = runs[2 * index + 1];
            merged[index].resize(one.size() + other.size());
            std::merge(one.begin(), one.end(), other.begin(), other.end(), merged[index].begin(),
                       listedBefore);
        });
        runs = std::move(merged);
    }
    for (auto& batch : kept) {
        std::vector<Item*>().swap(batch->sorted);
    }
    return std::move(runs.front());
}

// Writes the entries in order into pieces of the answer's body.
std::vector<std::string> written(const std::vector<Item*>& sorted, AnswerBudget::Charge& budget) {
    const std::size_t pieces = (sorted.size() + entriesPerPiece - 1) / entriesPerPiece;
    std::vector<std::string> out(pieces + 2);
    out.front() = "{\"entries\":[";
    inParallel(pieces, [&](std::size_t index) {
        const std::size_t begin = index * entriesPerPiece;
        const std::size_t end = std::min(sorted.size(), begin + entriesPerPiece);
        std::size_t names = 0;
        for (std::size_t i = begin; i < end; ++i) names += sorted[i]->name.size();
        std::string& body = out[index + 1];
        body.reserve(names + (end - begin) * 72);
        if (!budget.grow(body.capacity())) throw OverBudget();
        for (std::size_t i = begin; i < end; ++i) {
            const Item& item = *sorted[i];
            body += i == 0 ? "{\"dir\":" : ",{\"dir\":";
            jsontext::appendBool(body, item.folder);
            body += ",\"modified\":";
            jsontext::appendInteger(body, item.modified);
            body += ",\"name\":";
            jsontext::appendString(body, item.name);
            body += ",\"size\":";
            jsontext::appendInteger(body, item.size);
            body += '}';
        }
    });
    return out;
}

}  // namespace

void SharedFolder::listFolder(int socket, int parent, const std::string& name,
                              const std::string& folder, const std::string& logical,
                              AnswerBudget::Charge& budget) const {
    const Folder dir = openFolder(parent, name.c_str());
    if (!dir && beneath::refusedLink(errno)) {
        return HTTPResponse::error(socket, 404, "Not found");
    }
    if (!dir && outOfResources(errno)) return answerBusy(socket);
    if (!dir) return HTTPResponse::error(socket, 500, "Couldn't read that folder");

    std::vector<std::string> body;
    std::size_t entries = 0;
    try {
        std::vector<std::unique_ptr<Batch>> batches;
        const std::optional<std::vector<Item*>> sorted = sortedEntries(
            dir.get(), folder, {rootPath_, rootFolder_.get()}, socket, budget, batches);
        if (!sorted) return;
        entries = sorted->size();
        // The sort keys are done with before the answer is written, and the records once it is.
        for (auto& batch : batches) std::string().swap(batch->keys);
        body = written(*sorted, budget);
        batches.clear();
        std::string& end = body.back();
        end = "],\"path\":";
        jsontext::appendString(end, logical);
        end += '}';
    } catch (const OverBudget&) {
        // What it had read was made on the helpers' threads too (see below).
        if (budget.most() >= giveBackBytes) sys::giveBackFreedMemory();
        return answerBusy(socket);
    } catch (const std::bad_alloc&) {
        return HTTPResponse::error(socket, 500, "Not enough memory to list that folder");
    }
    // Only the answer is left: the records and positions went before it is sent.
    std::size_t answer = 0;
    for (const std::string& piece : body) answer += piece.capacity();
    budget.shrink(budget.held() - std::min(budget.held(), answer));
    HTTPResponse::jsonOwnedPieces(socket, 200, body,
                                  [&budget](std::size_t bytes) { budget.shrink(bytes); });

    // A big folder's records were made on the helpers' threads, whose pools the allocator would
    // keep once they are freed.
    if (entries >= giveBackAfter) sys::giveBackFreedMemory();
}

}  // namespace transfercore::share
