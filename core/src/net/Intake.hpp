// Internal to TransferCore. The intake of one server: a single thread that accepts connections,
// receives their request heads without blocking under one deadline per head, and hands each
// complete head to a worker; and that later takes back connections whose answer is written
// but whose input was not all read, to drain them before closing (closing a socket with unread
// input makes the kernel send a reset that destroys the answer still on its way).
//
// Until its head is complete a connection costs a descriptor and its head buffer, never a
// thread beyond one first read: the first receive of a fresh connection is made on a worker
// (FreshConnection::readArrived()), which serves it at once when its head is there, as it nearly
// always is, and otherwise gives it back to wait here. That keeps the one loop thread to accepting
// and waiting, which is what only it can do, and spreads the receives over the workers. Pending
// heads are bounded per peer address and in all; at either bound the oldest pending head is closed
// (draining sockets first, for the global bound), so a new connection is never refused for lack of
// room and one host cannot hold every slot.
//
// The loop thread owns the poller, every pending connection and every deadline; other threads
// reach it only through what they post and a wake descriptor.
//
// The loop is net/Intake.cpp; the first read on a worker net/FirstRead.cpp; lingering close
// net/Lingering.cpp; the policy for pending heads net/HeadAdmission.hpp.
#pragma once

#include "net/HeadAdmission.hpp"
#include "net/IntrusiveList.hpp"
#include "net/Poller.hpp"
#include "net/WorkerShares.hpp"
#include "share/UnfinishedDownload.hpp"
#include "transfercore/HTTPRequest.hpp"
#include "transfercore/ThreadAnnotations.hpp"
#include "transfercore/UniqueFd.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace transfercore {

class Intake;

// A complete head handed to a worker that has not yet taken, or been refused, its share of the
// workers; that takes the worker a moment, but a burst of such heads would each make a thread
// of its own. So the intake hands on only so many at once and keeps the rest, complete, until
// one is released (or dropped). Move-only.
class HandedOver {
  public:
    HandedOver() = default;
    explicit HandedOver(std::shared_ptr<Intake> intake) : intake_(std::move(intake)) {}
    HandedOver(HandedOver&&) noexcept = default;
    HandedOver& operator=(HandedOver&& other) noexcept {
        release();
        intake_ = std::move(other.intake_);
        return *this;
    }
    ~HandedOver() { release(); }
    // Any thread, once (later calls do nothing): lets the next kept head through.
    void release();

  private:
    std::shared_ptr<Intake> intake_;
};

class Intake : public std::enable_shared_from_this<Intake> {
  public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::chrono::milliseconds headDeadline{60000};
        std::size_t pendingPerPeer = 256;
        std::chrono::milliseconds pendingGrace{1000};
        std::size_t pendingLimit = 0;                      // 0: from the descriptor limit
        std::size_t pendingBytes = std::size_t{64} << 20;  // all intakes of the process
        bool usePoll = false;
        std::size_t workersPerKey = 32;
        std::chrono::milliseconds shareWait{30000};
        std::chrono::milliseconds keepAliveIdle{30000};
    };
    // Takes a complete head off the loop thread: the connection (in blocking mode), the
    // peer's IPv4 address in network order, and the bytes received, whose header block ends at
    // `headerEnd` (where CR LF CR LF starts); `served`: the requests the connection answered
    // before this one (0 but on a kept-alive connection). Parsing is left to the worker, which
    // keeps the one loop thread free for accepting and receiving. Must not throw. `deciding` stands
    // for the request until it has taken, or been refused, its share of the workers (release()
    // then, or drop it).
    using Handoff =
        std::function<void(UniqueFd, std::uint32_t peer, std::string head, std::size_t headerEnd,
                           std::uint32_t served, HandedOver deciding)>;

    class FreshConnection;
    // Takes a fresh connection off the loop thread, for its first read on a worker. Must not
    // throw.
    using FirstRead = std::function<void(FreshConnection)>;

    class Unfinished;
    // Takes a download whose socket has room again (or whose wait timed out) to a worker. Must
    // not throw.
    using Resume = std::function<void(Unfinished)>;

    // Nothing when the poller or the wake descriptor cannot be made (errno says why). `admit`
    // takes a request that waited for its share of workers.
    static std::shared_ptr<Intake> create(UniqueFd listener, const Options& options,
                                          Handoff handoff, FirstRead firstRead,
                                          WorkerShares::Admit admit, Resume resume);
    ~Intake();
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // The loop. Runs until stop() and then until nothing is pending, draining or `busy()`
    // (connections at workers, which may still come back to be drained).
    void run(const std::function<bool()>& busy) EXCLUDES(postLock_);

    // Any thread: stop accepting. Returns once the listener is closed, so its port is free;
    // connections already accepted are still served. Harmless when repeated.
    void stop() EXCLUDES(postLock_);

    // Any thread: drain `connection` (its answer written, input left unread) and close it.
    // False when the loop has ended; the caller then just closes it.
    bool linger(UniqueFd& connection) EXCLUDES(postLock_);

    // Any thread: `connection` answered its request whole and waits here for the next one, as
    // a pending head of `peer` due within keepAliveIdle (never later than a head of its own
    // would be), so it is among the first to give way at a bound. `pipelined`: bytes of the next
    // request already received. `served`: the requests it has answered. False when the loop
    // has ended; the caller then closes it.
    bool keepAlive(UniqueFd& connection, std::uint32_t peer, std::string pipelined,
                   std::uint32_t served) EXCLUDES(postLock_);

    // Any thread, once, if run() will never be called: ends as run() would.
    void abandon() EXCLUDES(postLock_);

    // The shares of workers that requests take after their head is parsed, and where those
    // beyond their share wait.
    WorkerShares& shares() { return *shares_; }
    // The answer to a request that found no room to wait for its share (503, with when to try
    // again).
    static void answerBusy(int socket);

    // Any thread: keeps `connection` until it has room for `rest` of its answer (then handed to
    // the Resume callback) or the download's deadline passes (handed over timed out).
    // `inputDeclared`: the request left input unread, so the connection lingers at the end.
    // False when the loop has ended; the caller then just closes it.
    bool awaitRoom(UniqueFd& connection, std::unique_ptr<share::UnfinishedDownload>& rest,
                   bool inputDeclared, RequestInFlight inFlight) EXCLUDES(postLock_);

  private:
    friend class HandedOver;
    struct Connection;
    struct Connection {
        UniqueFd fd;
        std::uint32_t peer = 0;
        bool draining = false;
        bool sending = false;  // an answer waiting for room
        bool ready = false;    // and it has room, but waits for a worker
        bool inputDeclared = false;
        bool keptAlive = false;    // waits for the next request on a kept-alive connection
        std::uint32_t served = 0;  // requests answered on it before
        std::unique_ptr<share::UnfinishedDownload> rest;
        std::optional<RequestInFlight> inFlight;  // while sending
        bool watched = false;
        bool dead = false;
        Clock::time_point deadline;
        Clock::time_point drainEnd;
        std::size_t drainedInAll = 0;
        std::string head;
        std::size_t counted = 0;     // of `head`'s memory, in the process's pending bytes
        Connection* prev = nullptr;  // in heads_, draining_ or sending_
        Connection* next = nullptr;
        Connection* peerPrev = nullptr;  // in its peer's chain while a head, in ready_ while
        Connection* peerNext = nullptr;  // sending
    };
    using ByDeadline = IntrusiveList<Connection, &Connection::prev, &Connection::next>;
    using PeerHeads = IntrusiveList<Connection, &Connection::peerPrev, &Connection::peerNext>;
    using ReadyOrder = PeerHeads;

    // Something another thread gives the loop: a connection to drain, a head to wait for, or
    // an answer to wait for room (`rest`).
    struct Posted {
        int fd;  // owned while here
        bool drain;
        std::uint32_t peer;
        Clock::time_point accepted;
        std::string head;
        std::unique_ptr<share::UnfinishedDownload> rest = nullptr;
        bool inputDeclared = false;
        std::optional<RequestInFlight> inFlight = std::nullopt;
        bool keptAlive = false;  // a kept-alive connection back for its next request
        std::uint32_t served = 0;
    };

    Intake(UniqueFd listener, const Options& options, Handoff handoff, FirstRead firstRead,
           Resume resume, std::unique_ptr<Poller> poller, UniqueFd wakeRead, UniqueFd wakeWrite);

    void wake();
    void acceptSome(Clock::time_point now);
    void post(Posted posted) EXCLUDES(postLock_);
    // Keeps a head that is still incomplete waiting here, unless the admission policy makes it
    // give way (it, or older ones, are then closed).
    void admitPending(Posted& posted, Clock::time_point now);
    void receiveHead(Connection* c);
    void handOff(Connection* c, std::size_t headerEnd);
    // Hands a complete head to a worker, or keeps it until fewer are being decided.
    void handOver(UniqueFd fd, std::uint32_t peer, std::string head, std::size_t headerEnd,
                  std::uint32_t served = 0);
    // A kept-alive connection back for its next request.
    void takeBack(Posted& posted, Clock::time_point now);
    // Hands on the kept heads there is room for now.
    void handKept();
    void decided();
    void beginDraining(UniqueFd fd, Clock::time_point now);
    void beginWaitingForRoom(Posted& posted);
    // `c` has room (or its time is up): to a worker, unless as many as may be are there already.
    void resumeSending(Connection* c, bool timedOut);
    void resumeReady();
    // Answers a request whose wait for its share ran out, and lets it linger.
    void refuseWaiting(WorkerShares::Waiting waiting, Clock::time_point now);
    void drain(Connection* c, Clock::time_point now);
    void makeRoom();
    std::optional<Clock::time_point> oldestHead() const {
        if (heads_.first == nullptr) return std::nullopt;
        return heads_.first->deadline;
    }
    // Counts what the pending head `c` holds now and, over the byte budget, closes the oldest
    // heads until within it, which may be `c` itself.
    void keepWithinBytes(Connection* c);
    // Stops watching `c`, takes it out of every chain and gives its descriptor; the record is
    // freed after the current batch of events.
    UniqueFd takeOut(Connection* c);
    // takeOut(), with the descriptor closed as it is dropped.
    void close(Connection* c);
    void expire(Clock::time_point now);
    int timeoutMs(Clock::time_point now) const;
    void takePosted(Clock::time_point now) EXCLUDES(postLock_);
    void closeListener() EXCLUDES(postLock_);
    void end() EXCLUDES(postLock_);

    const Options options_;
    const HeadAdmission admission_;
    const Handoff handoff_;
    const FirstRead firstRead_;
    const Resume resume_;
    std::shared_ptr<WorkerShares> shares_;  // set by create(), never replaced
    // Downloads at workers after waiting for room, bounded so that many sockets having room at
    // once do not make a thread each; `readyWaiting_` says some wait for that.
    std::atomic<std::size_t> resuming_ = 0;
    std::atomic<bool> readyWaiting_ = false;
    // Connections at workers for their first read; they may still come back.
    std::atomic<std::size_t> atWorkers_ = 0;
    // Heads handed over and not yet decided, and whether complete heads are kept meanwhile.
    std::atomic<std::size_t> deciding_ = 0;
    std::atomic<bool> keeping_ = false;
    const std::unique_ptr<Poller> poller_;
    const UniqueFd wakeRead_;
    const UniqueFd wakeWrite_;

    // Loop thread only.
    UniqueFd listener_;
    bool listenerWatched_ = false;
    Clock::time_point rearmListenerAt_{};
    bool stopping_ = false;
    Clock::time_point lastAccepted_{};
    ByDeadline heads_;
    ByDeadline draining_;
    ByDeadline sending_;
    ReadyOrder ready_;  // of sending_, with room, oldest first
    std::unordered_map<std::uint32_t, PeerHeads> peers_;
    struct Kept {
        UniqueFd fd;
        std::uint32_t peer;
        std::string head;
        std::size_t headerEnd;
        std::uint32_t served;
    };
    std::deque<Kept> kept_;            // complete heads waiting to be handed over, oldest first
    std::vector<Connection*> closed_;  // freed after the batch whose events may name them
    std::vector<Connection*> spare_;
    std::vector<char> scratch_;

    Mutex postLock_;
    std::condition_variable_any postChanged_;
    std::vector<Posted> posted_ GUARDED_BY(postLock_);
    bool stopAsked_ GUARDED_BY(postLock_) = false;
    bool listenerClosed_ GUARDED_BY(postLock_) = false;
    bool ended_ GUARDED_BY(postLock_) = false;
};

// A download that has room again (or whose wait timed out), on its way to a worker. It counts
// as resuming while it lives, so that only so many are at workers at once.
class Intake::Unfinished {
  public:
    Unfinished(Unfinished&& other) noexcept = default;
    Unfinished& operator=(Unfinished&&) = delete;
    ~Unfinished();

    UniqueFd& connection() { return fd_; }
    std::unique_ptr<share::UnfinishedDownload>& rest() { return rest_; }
    bool inputDeclared() const { return inputDeclared_; }
    bool timedOut() const { return timedOut_; }
    Intake& intake() { return *intake_; }
    // The download is still in flight, for waitUntilIdle().
    std::optional<RequestInFlight>& inFlight() { return inFlight_; }

  private:
    friend class Intake;
    Unfinished(std::shared_ptr<Intake> intake, UniqueFd fd,
               std::unique_ptr<share::UnfinishedDownload> rest, bool inputDeclared, bool timedOut,
               std::optional<RequestInFlight> inFlight);

    std::shared_ptr<Intake> intake_;  // empty once moved from
    UniqueFd fd_;
    std::unique_ptr<share::UnfinishedDownload> rest_;
    bool inputDeclared_;
    bool timedOut_;
    std::optional<RequestInFlight> inFlight_;
};

// A connection just accepted, on its way to a worker for its first read. It counts as out at a
// worker for as long as it lives, so the loop waits for it; dropped unread (a task that
// found no thread) it closes the connection and stops counting, and the loop can end.
class Intake::FreshConnection {
  public:
    FreshConnection(FreshConnection&& other) noexcept = default;
    FreshConnection& operator=(FreshConnection&&) = delete;
    ~FreshConnection();

    // On a worker, once: receives what has arrived. True with `head` and `headerEnd` set when
    // the head is complete (the caller then serves connection()); false when the connection
    // was closed (peer gone, or no request) or went back to wait at the intake.
    bool readArrived(std::string& head, std::size_t& headerEnd);

    UniqueFd& connection() { return fd_; }
    std::uint32_t peer() const { return peer_; }

  private:
    friend class Intake;
    FreshConnection(std::shared_ptr<Intake> intake, UniqueFd fd, std::uint32_t peer,
                    Clock::time_point accepted);

    std::shared_ptr<Intake> intake_;  // empty once moved from
    UniqueFd fd_;
    std::uint32_t peer_;
    Clock::time_point accepted_;
};

}  // namespace transfercore
