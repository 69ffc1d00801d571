/*
 * Counts the requests at workers under two keys, phone and address, and lists the waiting ones
 * under the same keys. A request gets its place from take(), or from park() once its share was
 * refused; dropping its WorkerShare leads to release(), which passes the place on to waiting
 * entries. Each entry sits in byAge_, in its address's list and, if it names a phone, in that
 * phone's list, all changed under lock_. The callbacks run with lock_ let go, since a share
 * dropped inside one comes back to release().
 */
#include "net/WorkerShares.hpp"

#include <mutex>

namespace transfercore {

namespace {
// The innermost Relay living on this thread. Relays nest through outer_, so they must end in the
// reverse order of their making, on the thread that made them.
thread_local WorkerShares::Relay* relay = nullptr;
}

WorkerShares::Relay::Relay() : outer_(relay) {
    relay = this;
}

WorkerShares::Relay::~Relay() {
    // Restored first, so that a share dropped during admit_ below meets the outer relay, if any,
    // and not this one as it ends.
    relay = outer_;
    if (kept_) {
        // A copy, because moving the share out empties its owner_, and the object holding admit_
        // must live through the call.
        const std::shared_ptr<WorkerShares> owner = kept_->share.owner_;
        owner->admit_(std::move(kept_->share), std::move(kept_->waiting));
    }
}

WorkerShare::~WorkerShare() {
    if (owner_) owner_->release(phone_, address_);
}

WorkerShares::WorkerShares(const Options& options, std::atomic<std::size_t>& held, Admit admit,
                           std::function<void()> wake)
    : options_(options), held_(held), admit_(std::move(admit)), wake_(std::move(wake)) {}

WorkerShares::~WorkerShares() {
    MutexLock hold(lock_);
    while (byAge_.first != nullptr) {
        Entry* e = byAge_.first;
        takeOut(e);
        delete e;
    }
}

// With perKey at 32, a key with 31 at workers has room and one with 32 has none. An empty phone is
// bound by its address alone.
bool WorkerShares::hasRoom(const std::string& phone, std::uint32_t address) const {
    if (!phone.empty()) {
        const auto mine = phones_.find(phone);
        if (mine != phones_.end() && mine->second.atWorkers >= options_.perKey) return false;
    }
    const auto from = addresses_.find(address);
    return from == addresses_.end() || from->second.atWorkers < options_.perKey;
}

std::optional<WorkerShare> WorkerShares::take(const std::string& phone, std::uint32_t address) {
    {
        MutexLock hold(lock_);
        if (!hasRoom(phone, address)) return std::nullopt;
        if (!phone.empty()) ++phones_[phone].atWorkers;
        ++addresses_[address].atWorkers;
    }
    return WorkerShare(shared_from_this(), phone, address);
}

bool WorkerShares::park(Waiting& waiting, const std::string& phone, std::uint32_t address) {
    // Held at its size while it waits, as a pending head is.
    waiting.head.shrink_to_fit();
    // Stored in the entry as `counted`, so that takeOut() subtracts exactly what is added to held_
    // here, whatever the strings' capacities are by then.
    const std::size_t size = waiting.head.capacity() + phone.capacity() + sizeof(Entry);
    bool first = false;
    bool parked = false;
    {
        MutexLock hold(lock_);
        // Its share may have come back while it was on its way here.
        if (hasRoom(phone, address)) {
            if (!phone.empty()) ++phones_[phone].atWorkers;
            ++addresses_[address].atWorkers;
        } else {
            if (byAge_.size >= options_.limit ||
                held_.load(std::memory_order_relaxed) + size > options_.bytes) {
                return false;
            }
            auto* e =
                new Entry{std::move(waiting), phone, address, size, Clock::now() + options_.wait};
            held_.fetch_add(size, std::memory_order_relaxed);
            // Every entry waits equally long and reads the clock under lock_, so byAge_ is in
            // deadline order too. Only an entry joining an empty list can bring the next deadline
            // forward.
            first = byAge_.size == 0;
            byAge_.append(e);
            if (!phone.empty()) phones_[phone].waiting.append(e);
            addresses_[address].waiting.append(e);
            waitingCount_.store(byAge_.size, std::memory_order_relaxed);
            parked = true;
        }
    }
    if (!parked) {
        admit_(WorkerShare(shared_from_this(), phone, address), std::move(waiting));
    } else if (first) {
        // The loop's next deadline may now be this one's.
        wake_();
    }
    return true;
}

// Unlinks the entry but leaves it allocated: the caller frees it. A key with none at workers and
// none waiting is erased, so the maps don't grow with every phone and address ever seen.
void WorkerShares::takeOut(Entry* e) {
    byAge_.unlink(e);
    if (!e->phone.empty()) {
        const auto mine = phones_.find(e->phone);
        mine->second.waiting.unlink(e);
        if (mine->second.atWorkers == 0 && mine->second.waiting.size == 0) phones_.erase(mine);
    }
    const auto from = addresses_.find(e->address);
    from->second.waiting.unlink(e);
    if (from->second.atWorkers == 0 && from->second.waiting.size == 0) addresses_.erase(from);
    held_.fetch_sub(e->counted, std::memory_order_relaxed);
    waitingCount_.store(byAge_.size, std::memory_order_relaxed);
}

void WorkerShares::release(const std::string& phone, std::uint32_t address) {
    std::vector<Entry*> admitted;
    {
        MutexLock hold(lock_);
        const auto mine = phone.empty() ? phones_.end() : phones_.find(phone);
        if (mine != phones_.end()) --mine->second.atWorkers;
        const auto from = addresses_.find(address);
        --from->second.atWorkers;
        // A share given back lets at most one waiting request of that phone, and one of that
        // address, through: the oldest whose other key has room too.
        const auto admit = [&](Entry* e) REQUIRES(lock_) {
            // Counted before takeOut(), which would otherwise erase a key whose last waiting entry
            // this is, and with it what `mine` or `from` points to.
            if (!e->phone.empty()) ++phones_[e->phone].atWorkers;
            ++addresses_[e->address].atWorkers;
            takeOut(e);
            admitted.push_back(e);
        };
        if (mine != phones_.end()) {
            for (Entry* e = mine->second.waiting.first; e != nullptr; e = e->phoneNext) {
                if (hasRoom(e->phone, e->address)) {
                    admit(e);
                    break;
                }
            }
        }
        // If the entry admitted above has this address too, the count went from 32 to 31 and back
        // to 32, so nobody here has room and the loop admits none.
        for (Entry* e = from->second.waiting.first; e != nullptr; e = e->addressNext) {
            if (hasRoom(e->phone, e->address)) {
                admit(e);
                break;
            }
        }
        if (mine != phones_.end() && mine->second.atWorkers == 0 &&
            mine->second.waiting.size == 0) {
            phones_.erase(mine);
        }
        if (from->second.atWorkers == 0 && from->second.waiting.size == 0) addresses_.erase(from);
    }
    for (Entry* e : admitted) {
        const std::unique_ptr<Entry> owned(e);
        WorkerShare share(shared_from_this(), e->phone, e->address);
        // A relay keeps one request at most; a second one admitted by the same release goes to
        // admit_.
        if (relay != nullptr && !relay->kept_) {
            relay->kept_.emplace(Admitted{std::move(share), std::move(e->waiting)});
        } else {
            admit_(std::move(share), std::move(e->waiting));
        }
    }
}

std::vector<WorkerShares::Waiting> WorkerShares::expired(Clock::time_point now) {
    std::vector<Waiting> out;
    MutexLock hold(lock_);
    // Stops at the first entry still in time, as those behind it are due no earlier. These entries
    // never held a share, so no count at workers changes.
    while (byAge_.first != nullptr && byAge_.first->deadline <= now) {
        const std::unique_ptr<Entry> e(byAge_.first);
        takeOut(e.get());
        out.push_back(std::move(e->waiting));
    }
    return out;
}

std::optional<WorkerShares::Clock::time_point> WorkerShares::nextDeadline() const {
    MutexLock hold(lock_);
    if (byAge_.first == nullptr) return std::nullopt;
    return byAge_.first->deadline;
}

}  // namespace transfercore
