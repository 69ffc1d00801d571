// Internal to TransferCore. The fair share of workers: at most `perKey` requests of one phone
// (the token it sends, or the one behind a browser's ticket) and of one peer address are at
// workers at once, so that a phone or a host, however many requests it opens, leaves threads
// for everyone else. A request beyond its share waits here, as its connection and head, with
// no thread; when a request of its phone or address ends at its worker, the oldest waiting one
// that now has room on both is handed to a worker, with the share already taken for it.
//
// Waiting requests belong to the intake: they count in its bounds on pending connections and
// on the bytes that pending heads hold, and its loop ends those whose wait passed its deadline.
// Any thread; one lock, never held while a callback runs.
#pragma once

#include "net/ConnectionsInFlight.hpp"
#include "net/IntrusiveList.hpp"
#include "transfercore/ThreadAnnotations.hpp"
#include "transfercore/UniqueFd.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace transfercore {

class WorkerShares;

// One request's place at the workers, given back when it is dropped.
class WorkerShare {
  public:
    WorkerShare(WorkerShare&& other) noexcept = default;
    WorkerShare& operator=(WorkerShare&&) = delete;
    ~WorkerShare();

  private:
    friend class WorkerShares;
    WorkerShare(std::shared_ptr<WorkerShares> owner, std::string phone, std::uint32_t address)
        : owner_(std::move(owner)), phone_(std::move(phone)), address_(address) {}
    std::shared_ptr<WorkerShares> owner_;  // empty once moved from
    std::string phone_;
    std::uint32_t address_;
};

class WorkerShares : public std::enable_shared_from_this<WorkerShares> {
  public:
    using Clock = std::chrono::steady_clock;

    // A request that waits for its share: the connection (blocking), the peer, and the head as
    // received, its header block ending at `headerEnd`.
    struct Waiting {
        UniqueFd connection;
        std::uint32_t peer = 0;
        std::string head;
        std::size_t headerEnd = 0;
        // A request waiting is one in flight, for waitUntilIdle().
        std::optional<RequestInFlight> inFlight;
        std::uint32_t served = 0;  // requests answered on the connection before
    };
    // Takes a waiting request whose share came, to a worker. Must not throw.
    using Admit = std::function<void(WorkerShare, Waiting)>;

    struct Admitted {
        WorkerShare share;
        Waiting waiting;
    };
    // While a relay lives on a thread, the first waiting request that a share given back on that
    // thread admits is kept for the relay's holder to serve there, not handed to another
    // worker: this thread is about to be free, and handing it over would start a thread for it
    // (none being idle yet) while this one goes idle, so the pool would grow with every turn.
    class Relay {
      public:
        Relay();
        // Anything still kept goes to its worker as usual.
        ~Relay();
        Relay(const Relay&) = delete;
        Relay& operator=(const Relay&) = delete;
        std::optional<Admitted> take() { return std::exchange(kept_, std::nullopt); }

      private:
        friend class WorkerShares;
        Relay* outer_;
        std::optional<Admitted> kept_;
    };

    struct Options {
        std::size_t perKey = 32;
        std::chrono::milliseconds wait{30000};
        std::size_t limit = 0;  // waiting requests, at most
        std::size_t bytes = 0;  // the budget of `held`, which others count in too
    };
    // `held`: the bytes that all pending heads of the process hold; `wake` tells the intake's
    // loop that a deadline came sooner.
    WorkerShares(const Options& options, std::atomic<std::size_t>& held, Admit admit,
                 std::function<void()> wake);
    ~WorkerShares();
    WorkerShares(const WorkerShares&) = delete;
    WorkerShares& operator=(const WorkerShares&) = delete;

    // A share for a request of `phone` (empty: it names none) from `address`; nothing when
    // either has all of its share at workers.
    std::optional<WorkerShare> take(const std::string& phone, std::uint32_t address)
        EXCLUDES(lock_);

    // Keeps `waiting` until it has its share, or its wait is over; false, leaving `waiting` as
    // it was, when the intake's bounds leave no room for it.
    bool park(Waiting& waiting, const std::string& phone, std::uint32_t address) EXCLUDES(lock_);

    // The intake's loop: the waiting requests whose wait has ended by `now`, oldest first.
    std::vector<Waiting> expired(Clock::time_point now) EXCLUDES(lock_);
    std::optional<Clock::time_point> nextDeadline() const EXCLUDES(lock_);
    std::size_t waiting() const { return waitingCount_.load(std::memory_order_relaxed); }

  private:
    friend class WorkerShare;
    struct Entry {
        Waiting waiting;
        std::string phone;
        std::uint32_t address = 0;
        std::size_t counted = 0;
        Clock::time_point deadline;
        Entry* prev = nullptr;
        Entry* next = nullptr;
        Entry* phonePrev = nullptr;
        Entry* phoneNext = nullptr;
        Entry* addressPrev = nullptr;
        Entry* addressNext = nullptr;
    };
    using ByAge = IntrusiveList<Entry, &Entry::prev, &Entry::next>;
    using OfPhone = IntrusiveList<Entry, &Entry::phonePrev, &Entry::phoneNext>;
    using OfAddress = IntrusiveList<Entry, &Entry::addressPrev, &Entry::addressNext>;
    struct PhoneState {
        std::size_t atWorkers = 0;
        OfPhone waiting;
    };
    struct AddressState {
        std::size_t atWorkers = 0;
        OfAddress waiting;
    };

    void release(const std::string& phone, std::uint32_t address) EXCLUDES(lock_);
    bool hasRoom(const std::string& phone, std::uint32_t address) const REQUIRES(lock_);
    void takeOut(Entry* e) REQUIRES(lock_);

    const Options options_;
    std::atomic<std::size_t>& held_;
    const Admit admit_;
    const std::function<void()> wake_;
    std::atomic<std::size_t> waitingCount_{0};

    mutable Mutex lock_;
    std::unordered_map<std::string, PhoneState> phones_ GUARDED_BY(lock_);
    std::unordered_map<std::uint32_t, AddressState> addresses_ GUARDED_BY(lock_);
    ByAge byAge_ GUARDED_BY(lock_);
};

}  // namespace transfercore
