#include "net/Intake.hpp"

#include "config.h"
#include "net/IntakeReceive.hpp"
#include "platform/Sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if PELLORIN_HAVE_EVENTFD
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

namespace transfercore {

namespace {

using namespace std::chrono_literals;
using intake::receive;
using intake::terminator;
using intake::wouldBlock;

// Accepts per wake-up, so a flood of connections cannot keep heads and mail waiting.
constexpr int acceptsPerWakeup = 64;
constexpr int eventsPerWait = 256;
// After EMFILE and the like: the listener stays readable, so it is left unwatched this long
// rather than spinning on it while descriptors are short.
constexpr auto listenerRest = 200ms;
// First reads out at workers at once; beyond it the intake reads itself. Each may cost a
// thread, so this bounds what a flood of silent connections makes the pool grow to.
constexpr std::size_t maxAtWorkers = 16;
// Complete heads at workers that have not yet taken their share of the workers (a moment's
// work each); more wait here, complete, so that a burst of requests costs a few threads rather
// than a thread each.
constexpr std::size_t maxDeciding = 16;
// Freed connection records kept for reuse.
constexpr std::size_t spareLimit = 256;

// Memory held by incomplete heads in all intakes of the process, for their byte budget.
std::atomic<std::size_t> pendingHeadBytes{0};

char listenerTag;
char wakeTag;

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::shared_ptr<Intake> Intake::create(UniqueFd listener, const Options& options, Handoff handoff,
                                       FirstRead firstRead, WorkerShares::Admit admit,
                                       Resume resume) {
    std::unique_ptr<Poller> poller = Poller::create(options.usePoll);
    if (!poller || !setNonBlocking(listener.get())) return nullptr;
    UniqueFd wakeRead, wakeWrite;
#if PELLORIN_HAVE_EVENTFD
    wakeRead.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeRead) return nullptr;
#else
    int pipe[2];
    if (::pipe(pipe) != 0) return nullptr;
    wakeRead.reset(pipe[0]);
    wakeWrite.reset(pipe[1]);
    for (const int fd : pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        setNonBlocking(fd);
    }
#endif
    if (!poller->add(listener.get(), &listenerTag) || !poller->add(wakeRead.get(), &wakeTag)) {
        return nullptr;
    }
    std::shared_ptr<Intake> intake(new Intake(
        std::move(listener), options, std::move(handoff), std::move(firstRead), std::move(resume),
        std::move(poller), std::move(wakeRead), std::move(wakeWrite)));
    // Waiting requests count in the same bounds as pending heads: the connections in all, and
    // the bytes of the process's pending heads.
    const WorkerShares::Options shares{options.workersPerKey, options.shareWait,
                                       intake->admission_.limit(), options.pendingBytes};
    intake->shares_ = std::make_shared<WorkerShares>(shares, pendingHeadBytes, std::move(admit),
                                                     [weak = std::weak_ptr<Intake>(intake)] {
                                                         if (const auto loop = weak.lock())
                                                             loop->wake();
                                                     });
    return intake;
}

Intake::Intake(UniqueFd listener, const Options& options, Handoff handoff, FirstRead firstRead,
               Resume resume, std::unique_ptr<Poller> poller, UniqueFd wakeRead, UniqueFd wakeWrite)
    : options_(options),
      admission_({options.headDeadline, options.pendingPerPeer, options.pendingGrace,
                  options.pendingLimit, options.pendingBytes}),
      handoff_(std::move(handoff)),
      firstRead_(std::move(firstRead)),
      resume_(std::move(resume)),
      poller_(std::move(poller)),
      wakeRead_(std::move(wakeRead)),
      wakeWrite_(std::move(wakeWrite)),
      listener_(std::move(listener)),
      listenerWatched_(true),
      scratch_(65536) {}

Intake::~Intake() {
    for (ByDeadline* order : {&heads_, &draining_, &sending_}) {
        while (order->first != nullptr) close(order->first);
    }
    for (Connection* c : closed_) delete c;
    for (Connection* c : spare_) delete c;
    MutexLock hold(postLock_);
    for (const Posted& mail : posted_) ::close(mail.fd);
}

void Intake::wake() {
#if PELLORIN_HAVE_EVENTFD
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeRead_.get(), &one, sizeof one);
#else
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &one, 1);
#endif
}

void Intake::stop() {
    {
        MutexLock hold(postLock_);
        if (listenerClosed_ || ended_) return;
        stopAsked_ = true;
    }
    wake();
    std::unique_lock<Mutex> hold(postLock_);
    postChanged_.wait(hold,
                      [this]() NO_THREAD_SAFETY_ANALYSIS { return listenerClosed_ || ended_; });
}

void Intake::post(Posted posted) {
    {
        MutexLock hold(postLock_);
        // The loop waits for every first read to end, so it is still there to take this.
        posted_.push_back(std::move(posted));
    }
    wake();
}

void Intake::abandon() {
    end();
}

void Intake::run(const std::function<bool()>& busy) {
    Poller::Event events[eventsPerWait];
    for (;;) {
        Clock::time_point now = Clock::now();
        int timeout = timeoutMs(now);
        if (stopping_) {
            bool mail;
            {
                MutexLock hold(postLock_);
                mail = !posted_.empty();
            }
            if (!mail && heads_.size == 0 && draining_.size == 0 && sending_.size == 0 &&
                kept_.empty() && shares_->waiting() == 0 && atWorkers_.load() == 0 && !busy()) {
                break;
            }
            // Workers do not wake the loop when they finish; look again now and then.
            timeout = timeout < 0 ? 100 : std::min(timeout, 100);
        }
        const int n = poller_->wait(events, eventsPerWait, timeout);
        now = Clock::now();
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].tag;
            if (tag == &listenerTag) {
                if (listener_) acceptSome(now);
            } else if (tag == &wakeTag) {
                char sink[64];
                while (::read(wakeRead_.get(), sink, sizeof sink) > 0) {
                }
                takePosted(now);
            } else {
                auto* c = static_cast<Connection*>(tag);
                if (c->dead) continue;
                if (c->draining) {
                    drain(c, now);
                } else if (c->sending) {
                    resumeSending(c, false);
                } else {
                    receiveHead(c);
                }
            }
        }
        expire(now);
        resumeReady();
        handKept();
        for (Connection* c : closed_) {
            c->rest.reset();
            c->inFlight.reset();
            c->sending = c->ready = false;
            if (spare_.size() < spareLimit) {
                c->head = std::string();
                spare_.push_back(c);
            } else {
                delete c;
            }
        }
        closed_.clear();
    }
    end();
}

void Intake::end() {
    std::vector<Posted> mail;
    {
        MutexLock hold(postLock_);
        ended_ = true;
        mail.swap(posted_);
    }
    for (const Posted& m : mail) ::close(m.fd);
    closeListener();
}

void Intake::closeListener() {
    if (listenerWatched_) poller_->remove(listener_.get());
    listenerWatched_ = false;
    listener_.reset();
    {
        MutexLock hold(postLock_);
        listenerClosed_ = true;
    }
    postChanged_.notify_all();
}

void Intake::takePosted(Clock::time_point now) {
    std::vector<Posted> mail;
    bool stop;
    {
        MutexLock hold(postLock_);
        mail.swap(posted_);
        stop = stopAsked_;
    }
    if (stop && !stopping_) {
        stopping_ = true;
        closeListener();
        // A kept-alive connection with nothing of a next request is not one under way.
        for (Connection* c = heads_.first; c != nullptr;) {
            Connection* next = c->next;
            if (c->keptAlive && c->head.empty()) close(c);
            c = next;
        }
    }
    for (Posted& m : mail) {
        if (m.drain) {
            beginDraining(UniqueFd(m.fd), now);
        } else if (m.keptAlive) {
            takeBack(m, now);
        } else if (m.rest) {
            beginWaitingForRoom(m);
        } else {
            admitPending(m, now);
        }
    }
}

void Intake::acceptSome(Clock::time_point now) {
    for (int i = 0; i < acceptsPerWakeup; ++i) {
        sockaddr_in address{};
        const int fd = sockets::accept(listener_.get(), address);
        if (fd >= 0) {
            // Distinct and increasing, so deadline order is accept order even among heads
            // that come back from their first read in another order.
            lastAccepted_ = std::max(now, lastAccepted_ + std::chrono::nanoseconds(1));
            if (atWorkers_.load(std::memory_order_relaxed) < maxAtWorkers) {
                firstRead_(FreshConnection(shared_from_this(), UniqueFd(fd),
                                           address.sin_addr.s_addr, lastAccepted_));
                continue;
            }
            // A burst of connections that send nothing would otherwise make a worker each.
            Posted mail{fd, false, address.sin_addr.s_addr, lastAccepted_,
                        std::string(HTTPRequest::headerReadSize, '\0')};
            const ssize_t n = receive(fd, mail.head.data(), mail.head.size());
            if (n == 0 || (n < 0 && !wouldBlock(errno))) {
                ::close(fd);
                continue;
            }
            mail.head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            const auto end = mail.head.find(terminator);
            if (end != std::string::npos) {
                handOver(UniqueFd(fd), mail.peer, std::move(mail.head), end);
            } else {
                admitPending(mail, now);
            }
            continue;
        }
        const int error = errno;
        if (wouldBlock(error)) return;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        // Out of descriptors or memory: wait for some to be given back.
        poller_->remove(listener_.get());
        listenerWatched_ = false;
        rearmListenerAt_ = now + listenerRest;
        return;
    }
}

bool Intake::keepAlive(UniqueFd& connection, std::uint32_t peer, std::string pipelined,
                       std::uint32_t served) {
    {
        MutexLock hold(postLock_);
        if (ended_) return false;
        Posted mail{connection.release(), false, peer, Clock::now(), std::move(pipelined)};
        mail.keptAlive = true;
        mail.served = served;
        posted_.push_back(std::move(mail));
    }
    wake();
    return true;
}

void Intake::takeBack(Posted& mail, Clock::time_point now) {
    if (stopping_ && mail.head.empty()) {
        ::close(mail.fd);
        return;
    }
    // The client sent its next request right behind the last one.
    if (const auto end = mail.head.find(terminator); end != std::string::npos) {
        return handOver(UniqueFd(mail.fd), mail.peer, std::move(mail.head), end, mail.served);
    }
    admitPending(mail, now);
}

void Intake::admitPending(Posted& mail, Clock::time_point now) {
    UniqueFd fd(mail.fd);
    const std::uint32_t peer = mail.peer;
    const Clock::time_point deadline =
        mail.keptAlive ? mail.accepted + std::min(options_.keepAliveIdle, admission_.headDeadline())
                       : mail.accepted + admission_.headDeadline();
    if (deadline <= now) return;

    using Verdict = HeadAdmission::Verdict;
    for (auto mine = peers_.find(peer); mine != peers_.end() && mine->second.first != nullptr;
         mine = peers_.find(peer)) {
        Connection* oldest = mine->second.first;
        const Verdict verdict =
            admission_.forPeer(mine->second.size, oldest->deadline, deadline, now);
        if (verdict == Verdict::admit) break;
        if (verdict == Verdict::refuseNew) return;
        // Under a burst the rest of an older head may have arrived unread (accepting runs
        // ahead of reading): it is read once more before it is given up.
        receiveHead(oldest);
        if (!oldest->dead) close(oldest);
    }
    // Waiting requests and answers waiting for room hold connections too, but never give way
    // to a head.
    const Verdict count = admission_.forCount(heads_.size + shares_->waiting() + sending_.size,
                                              draining_.size, oldestHead(), deadline);
    if (count == Verdict::refuseNew) return;
    if (count == Verdict::closeOldest) makeRoom();
    // Held at its size while it waits: a head is nearly always short, its buffer was not.
    mail.head.shrink_to_fit();
    for (;;) {
        const Verdict bytes = admission_.forBytes(pendingHeadBytes.load(std::memory_order_relaxed),
                                                  mail.head.capacity(), oldestHead(), deadline);
        if (bytes == Verdict::admit) break;
        if (bytes == Verdict::refuseNew) return;
        close(heads_.first);
    }

    Connection* c;
    if (!spare_.empty()) {
        c = spare_.back();
        spare_.pop_back();
        c->dead = c->draining = c->watched = false;
    } else {
        c = new Connection;
    }
    c->fd = std::move(fd);
    c->peer = peer;
    c->deadline = deadline;
    c->keptAlive = mail.keptAlive;
    c->served = mail.served;
    c->head = std::move(mail.head);
    c->counted = c->head.capacity();
    pendingHeadBytes.fetch_add(c->counted, std::memory_order_relaxed);
    // Workers give heads back in any order; they are kept in the order they were accepted.
    heads_.insert(c);
    peers_[peer].insert(c);
    if (!poller_->add(c->fd.get(), c)) return close(c);
    c->watched = true;
}

void Intake::receiveHead(Connection* c) {
    std::string& head = c->head;
    for (;;) {
        if (head.size() >= HTTPRequest::headerLimit) return close(c);
        const std::size_t before = head.size();
        head.resize(before + HTTPRequest::headerReadSize);
        const ssize_t n = receive(c->fd.get(), head.data() + before, HTTPRequest::headerReadSize);
        if (n <= 0) {
            head.resize(before);
            if (n < 0 && wouldBlock(errno)) return keepWithinBytes(c);
            return close(c);
        }
        head.resize(before + static_cast<std::size_t>(n));
        // Only the new bytes and the three before them can complete a terminator.
        const auto end = head.find(terminator, before >= 3 ? before - 3 : 0);
        if (end != std::string::npos) return handOff(c, end);
    }
}

void Intake::keepWithinBytes(Connection* c) {
    if (c->head.capacity() > c->head.size() + HTTPRequest::headerReadSize / 4) {
        c->head.shrink_to_fit();
    }
    const std::size_t now = c->head.capacity();
    if (now >= c->counted) {
        pendingHeadBytes.fetch_add(now - c->counted, std::memory_order_relaxed);
    } else {
        pendingHeadBytes.fetch_sub(c->counted - now, std::memory_order_relaxed);
    }
    c->counted = now;
    while (admission_.forBytes(pendingHeadBytes.load(std::memory_order_relaxed), 0, oldestHead(),
                               c->deadline) != HeadAdmission::Verdict::admit) {
        // `c` is never younger than the oldest it is compared with, so it may be that one.
        Connection* oldest = heads_.first;
        close(oldest);
        if (oldest == c) return;
    }
}

void Intake::handOff(Connection* c, std::size_t headerEnd) {
    const std::uint32_t peer = c->peer;
    const std::uint32_t served = c->served;
    UniqueFd fd = takeOut(c);
    handOver(std::move(fd), peer, std::move(c->head), headerEnd, served);
}

void Intake::handOver(UniqueFd fd, std::uint32_t peer, std::string head, std::size_t headerEnd,
                      std::uint32_t served) {
    if (kept_.empty() && deciding_.load() < maxDeciding) {
        deciding_.fetch_add(1);
        handoff_(std::move(fd), peer, std::move(head), headerEnd, served,
                 HandedOver(shared_from_this()));
        return;
    }
    // Kept as pending heads are, within their bound in all: past it the oldest kept gives way.
    if (kept_.size() >= admission_.limit()) {
        pendingHeadBytes.fetch_sub(kept_.front().head.size(), std::memory_order_relaxed);
        kept_.pop_front();
    }
    pendingHeadBytes.fetch_add(head.size(), std::memory_order_relaxed);
    kept_.push_back({std::move(fd), peer, std::move(head), headerEnd, served});
    // Said before deciding_ is looked at again, so that a worker deciding meanwhile either is
    // seen here or sees this and wakes the loop.
    keeping_.store(true);
    handKept();
}

void Intake::handKept() {
    while (!kept_.empty() && deciding_.load() < maxDeciding) {
        Kept next = std::move(kept_.front());
        kept_.pop_front();
        pendingHeadBytes.fetch_sub(next.head.size(), std::memory_order_relaxed);
        deciding_.fetch_add(1);
        handoff_(std::move(next.fd), next.peer, std::move(next.head), next.headerEnd, next.served,
                 HandedOver(shared_from_this()));
    }
    if (kept_.empty()) keeping_.store(false);
}

void Intake::decided() {
    deciding_.fetch_sub(1);
    if (keeping_.load()) wake();
}

void HandedOver::release() {
    if (!intake_) return;
    const std::shared_ptr<Intake> intake = std::move(intake_);
    intake->decided();
}

void Intake::makeRoom() {
    if (draining_.first != nullptr) return close(draining_.first);
    if (heads_.first != nullptr) close(heads_.first);
}

UniqueFd Intake::takeOut(Connection* c) {
    if (c->watched) poller_->remove(c->fd.get());
    c->watched = false;
    if (c->draining) {
        draining_.unlink(c);
    } else if (c->sending) {
        sending_.unlink(c);
        if (c->ready) ready_.unlink(c);
    } else {
        heads_.unlink(c);
        const auto mine = peers_.find(c->peer);
        mine->second.unlink(c);
        if (mine->second.size == 0) peers_.erase(mine);
    }
    pendingHeadBytes.fetch_sub(c->counted, std::memory_order_relaxed);
    c->counted = 0;
    c->dead = true;
    closed_.push_back(c);
    return std::move(c->fd);
}

void Intake::close(Connection* c) {
    takeOut(c);
}

void Intake::expire(Clock::time_point now) {
    while (heads_.first != nullptr && heads_.first->deadline <= now) close(heads_.first);
    while (draining_.first != nullptr && draining_.first->deadline <= now) {
        close(draining_.first);
    }
    while (sending_.first != nullptr && sending_.first->deadline <= now) {
        resumeSending(sending_.first, true);
    }
    for (WorkerShares::Waiting& waiting : shares_->expired(now)) {
        refuseWaiting(std::move(waiting), now);
    }
    if (!listenerWatched_ && listener_ && now >= rearmListenerAt_) {
        if (poller_->add(listener_.get(), &listenerTag)) {
            listenerWatched_ = true;
        } else {
            rearmListenerAt_ = now + listenerRest;
        }
    }
}

int Intake::timeoutMs(Clock::time_point now) const {
    Clock::time_point soonest = Clock::time_point::max();
    if (heads_.first != nullptr) soonest = heads_.first->deadline;
    if (draining_.first != nullptr) soonest = std::min(soonest, draining_.first->deadline);
    if (sending_.first != nullptr) soonest = std::min(soonest, sending_.first->deadline);
    if (const auto waiting = shares_->nextDeadline()) soonest = std::min(soonest, *waiting);
    if (!listenerWatched_ && listener_) soonest = std::min(soonest, rearmListenerAt_);
    if (soonest == Clock::time_point::max()) return -1;
    if (soonest <= now) return 0;
    // Rounded up, so the loop never wakes just before a deadline and waits again at once.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(soonest - now).count();
    return static_cast<int>(std::min<long long>(wait, INT_MAX));
}

}  // namespace transfercore
