#include "net/Intake.hpp"

#include "config.h"
#include "platform/Sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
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

constexpr std::string_view terminator = "\r\n\r\n";
// Accepts per wake-up, so a flood of connections cannot keep heads and mail waiting.
constexpr int acceptsPerWakeup = 64;
constexpr int eventsPerWait = 256;
// After EMFILE and the like: the listener stays readable, so it is left unwatched this long
// rather than spinning on it while descriptors are short.
constexpr auto listenerRest = 200ms;
// Draining: at most this long without input, and this long in all.
constexpr auto drainQuiet = 5s;
constexpr auto drainTotal = 30s;
// Bytes drained per wake-up, so one fast sender cannot hold the loop.
constexpr std::size_t drainPerWakeup = 1 << 20;
// Bytes drained from one connection in all: the largest body a phone sends (a refused 16 MiB
// piece) with room to spare. A sender of more is not waiting for an answer, it is using the
// loop's time, and is cut off.
constexpr std::size_t drainLimit = std::size_t{17} << 20;
// First looks out at workers at once; beyond it the intake looks itself. Each may cost a
// thread, so this bounds what a flood of silent connections makes the pool grow to.
constexpr std::size_t maxLooking = 16;
// How long a first look waits for a head that has not arrived yet.
constexpr std::chrono::nanoseconds firstLookWait = 250us;
// How many times its bound of pending heads a peer may have while they are all young.
constexpr std::size_t burstBound = 4;
// Freed connection records kept for reuse.
constexpr std::size_t spareLimit = 256;

char listenerTag;
char wakeTag;

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Connections stay blocking, for the workers' transfers; every receive made for the intake
// says for itself that it must not wait, which spares switching the mode back and forth.
ssize_t receive(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// The descriptor limit as it stands, for the default bound on pending connections.
std::size_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

void raiseDescriptorLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
        // macOS refuses a soft limit above OPEN_MAX, whatever the hard limit says.
        if (wanted == RLIM_INFINITY || wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
}

template <Intake::Connection* Intake::Connection::*Prev,
          Intake::Connection* Intake::Connection::*Next>
void Intake::Chain<Prev, Next>::append(Connection* c) {
    c->*Prev = last;
    c->*Next = nullptr;
    (last != nullptr ? last->*Next : first) = c;
    last = c;
    ++size;
}

template <Intake::Connection* Intake::Connection::*Prev,
          Intake::Connection* Intake::Connection::*Next>
void Intake::Chain<Prev, Next>::insert(Connection* c) {
    Connection* after = last;
    while (after != nullptr && after->deadline > c->deadline) after = after->*Prev;
    c->*Prev = after;
    c->*Next = after != nullptr ? after->*Next : first;
    (c->*Next != nullptr ? c->*Next->*Prev : last) = c;
    (after != nullptr ? after->*Next : first) = c;
    ++size;
}

template <Intake::Connection* Intake::Connection::*Prev,
          Intake::Connection* Intake::Connection::*Next>
void Intake::Chain<Prev, Next>::unlink(Connection* c) {
    (c->*Prev != nullptr ? c->*Prev->*Next : first) = c->*Next;
    (c->*Next != nullptr ? c->*Next->*Prev : last) = c->*Prev;
    c->*Prev = c->*Next = nullptr;
    --size;
}

std::shared_ptr<Intake> Intake::create(UniqueFd listener, const Options& options, Handoff handoff,
                                       FirstLook firstLook) {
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
    return std::shared_ptr<Intake>(new Intake(std::move(listener), options, std::move(handoff),
                                              std::move(firstLook), std::move(poller),
                                              std::move(wakeRead), std::move(wakeWrite)));
}

Intake::Intake(UniqueFd listener, const Options& options, Handoff handoff, FirstLook firstLook,
               std::unique_ptr<Poller> poller, UniqueFd wakeRead, UniqueFd wakeWrite)
    : options_(options),
      handoff_(std::move(handoff)),
      firstLook_(std::move(firstLook)),
      poller_(std::move(poller)),
      wakeRead_(std::move(wakeRead)),
      wakeWrite_(std::move(wakeWrite)),
      listener_(std::move(listener)),
      listenerWatched_(true),
      scratch_(65536) {
    if (options_.pendingLimit != 0) {
        pendingLimit_ = options_.pendingLimit;
    } else {
        // A quarter of the descriptors stays for the workers' own (files, folders being read)
        // and the process's fixed ones, so that pending heads give way before accepting runs
        // out of descriptors; running out anyway is handled as EMFILE.
        const std::size_t limit = descriptorLimit();
        pendingLimit_ = std::max<std::size_t>(1, limit - limit / 4);
    }
}

Intake::~Intake() {
    for (Order* order : {&heads_, &draining_}) {
        while (order->first != nullptr) close(order->first);
    }
    for (Connection* c : closed_) delete c;
    for (Connection* c : spare_) delete c;
    MutexLock hold(mailLock_);
    for (const Mail& mail : mail_) ::close(mail.fd);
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
        MutexLock hold(mailLock_);
        if (listenerClosed_ || ended_) return;
        stopAsked_ = true;
    }
    wake();
    std::unique_lock<Mutex> hold(mailLock_);
    mailChanged_.wait(hold,
                      [this]() NO_THREAD_SAFETY_ANALYSIS { return listenerClosed_ || ended_; });
}

bool Intake::linger(UniqueFd& connection) {
    {
        MutexLock hold(mailLock_);
        if (ended_) return false;
        mail_.push_back({connection.release(), true, 0, {}, {}});
    }
    wake();
    return true;
}

void Intake::post(Mail mail) {
    {
        MutexLock hold(mailLock_);
        // The loop waits for every look to end, so it is still there to take this.
        mail_.push_back(std::move(mail));
    }
    wake();
}

bool Intake::look(UniqueFd& connection, std::uint32_t peer, Clock::time_point accepted,
                  std::string& head, std::size_t& headerEnd) {
    struct Done {
        std::atomic<std::size_t>& looking;
        ~Done() { looking.fetch_sub(1, std::memory_order_acq_rel); }
    } done{looking_};
    head.resize(HTTPRequest::headerReadSize);
    ssize_t n = receive(connection.get(), head.data(), head.size());
    if (n < 0 && wouldBlock(errno)) {
        // A client writes its request right after connecting, often just after the accept: a
        // moment's wait here is far cheaper than the round through the intake, and bounds what
        // a silent connection costs a worker to that moment.
        pollfd ready{connection.get(), POLLIN, 0};
#if PELLORIN_HAVE_PPOLL
        const timespec moment{0, firstLookWait.count()};
        ::ppoll(&ready, 1, &moment, nullptr);
#else
        ::poll(&ready, 1, 1);  // poll() counts in milliseconds
#endif
        n = receive(connection.get(), head.data(), head.size());
    }
    if (n == 0 || (n < 0 && !wouldBlock(errno))) return false;
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    headerEnd = head.find(terminator);
    if (headerEnd != std::string::npos) return true;
    post({connection.release(), false, peer, accepted, std::move(head)});
    return false;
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
                MutexLock hold(mailLock_);
                mail = !mail_.empty();
            }
            if (!mail && heads_.size == 0 && draining_.size == 0 && looking_.load() == 0 &&
                !busy()) {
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
                takeMail(now);
            } else {
                auto* c = static_cast<Connection*>(tag);
                if (c->dead) continue;
                if (c->draining) {
                    drain(c, now);
                } else {
                    receiveHead(c);
                }
            }
        }
        expire(now);
        for (Connection* c : closed_) {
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
    std::vector<Mail> mail;
    {
        MutexLock hold(mailLock_);
        ended_ = true;
        mail.swap(mail_);
    }
    for (const Mail& m : mail) ::close(m.fd);
    closeListener();
}

void Intake::closeListener() {
    if (listenerWatched_) poller_->remove(listener_.get());
    listenerWatched_ = false;
    listener_.reset();
    {
        MutexLock hold(mailLock_);
        listenerClosed_ = true;
    }
    mailChanged_.notify_all();
}

void Intake::takeMail(Clock::time_point now) {
    std::vector<Mail> mail;
    bool stop;
    {
        MutexLock hold(mailLock_);
        mail.swap(mail_);
        stop = stopAsked_;
    }
    if (stop && !stopping_) {
        stopping_ = true;
        closeListener();
    }
    for (Mail& m : mail) {
        if (m.drain) {
            beginDraining(UniqueFd(m.fd), now);
        } else {
            wait(m, now);
        }
    }
}

void Intake::acceptSome(Clock::time_point now) {
    for (int i = 0; i < acceptsPerWakeup; ++i) {
        sockaddr_in address{};
        const int fd = sockets::accept(listener_.get(), address);
        if (fd >= 0) {
            // Distinct and increasing, so deadline order is accept order even among heads
            // that come back from their first look in another order.
            lastAccepted_ = std::max(now, lastAccepted_ + std::chrono::nanoseconds(1));
            if (looking_.load(std::memory_order_relaxed) < maxLooking) {
                looking_.fetch_add(1, std::memory_order_relaxed);
                firstLook_(UniqueFd(fd), address.sin_addr.s_addr, lastAccepted_);
                continue;
            }
            // A burst of connections that send nothing would otherwise make a worker each.
            Mail mail{fd, false, address.sin_addr.s_addr, lastAccepted_,
                      std::string(HTTPRequest::headerReadSize, '\0')};
            const ssize_t n = receive(fd, mail.head.data(), mail.head.size());
            if (n == 0 || (n < 0 && !wouldBlock(errno))) {
                ::close(fd);
                continue;
            }
            mail.head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            const auto end = mail.head.find(terminator);
            if (end != std::string::npos) {
                handoff_(UniqueFd(fd), mail.peer, std::move(mail.head), end);
            } else {
                wait(mail, now);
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

void Intake::wait(Mail& mail, Clock::time_point now) {
    UniqueFd fd(mail.fd);
    const std::uint32_t peer = mail.peer;
    const Clock::time_point deadline = mail.accepted + options_.headDeadline;
    if (deadline <= now) return;

    // At a bound the oldest head goes, which may be this one: heads come back from their first
    // look in any order. While even the oldest is young the peer is opening connections faster
    // than their heads come in (a burst, not idling), and more are kept, within a hard bound.
    // Under a burst the rest of an older head may also have arrived unread (accepting runs
    // ahead of reading), so each is read once more before it is given up.
    for (auto mine = peers_.find(peer);
         mine != peers_.end() && mine->second.size >= options_.pendingPerPeer &&
         mine->second.first != nullptr;
         mine = peers_.find(peer)) {
        Connection* oldest = mine->second.first;
        const Clock::time_point firstAccepted =
            std::min(oldest->deadline, deadline) - options_.headDeadline;
        if (mine->second.size < burstBound * options_.pendingPerPeer &&
            now - firstAccepted < options_.pendingGrace) {
            break;
        }
        if (oldest->deadline > deadline) return;
        receiveHead(oldest);
        if (!oldest->dead) close(oldest);
    }
    if (heads_.size + draining_.size >= pendingLimit_) {
        if (draining_.size == 0 && heads_.first != nullptr && heads_.first->deadline > deadline) {
            return;
        }
        makeRoom();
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
    c->head = std::move(mail.head);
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
            if (n < 0 && wouldBlock(errno)) return;
            return close(c);
        }
        head.resize(before + static_cast<std::size_t>(n));
        // Only the new bytes and the three before them can complete a terminator.
        const auto end = head.find(terminator, before >= 3 ? before - 3 : 0);
        if (end != std::string::npos) return handOff(c, end);
    }
}

void Intake::handOff(Connection* c, std::size_t headerEnd) {
    const std::uint32_t peer = c->peer;
    UniqueFd fd = retire(c);
    handoff_(std::move(fd), peer, std::move(c->head), headerEnd);
}

void Intake::beginDraining(UniqueFd fd, Clock::time_point now) {
    ::shutdown(fd.get(), SHUT_WR);
    if (heads_.size + draining_.size >= pendingLimit_) makeRoom();
    Connection* c;
    if (!spare_.empty()) {
        c = spare_.back();
        spare_.pop_back();
        c->dead = c->watched = false;
    } else {
        c = new Connection;
    }
    c->fd = std::move(fd);
    c->draining = true;
    c->drainEnd = now + drainTotal;
    c->deadline = std::min(now + drainQuiet, c->drainEnd);
    draining_.append(c);
    if (!poller_->add(c->fd.get(), c)) return close(c);
    c->watched = true;
    drain(c, now);
}

void Intake::drain(Connection* c, Clock::time_point now) {
    if (now >= c->drainEnd) return close(c);
    std::size_t drained = 0;
    while (drained < drainPerWakeup) {
        const ssize_t n = receive(c->fd.get(), scratch_.data(), scratch_.size());
        if (n > 0) {
            drained += static_cast<std::size_t>(n);
            c->drainedInAll += static_cast<std::size_t>(n);
            if (c->drainedInAll > drainLimit) return close(c);
            continue;
        }
        if (n < 0 && wouldBlock(errno)) break;
        return close(c);
    }
    if (drained > 0) {
        // Kept in the order of their last input, so the quietest is the first to expire.
        c->deadline = std::min(now + drainQuiet, c->drainEnd);
        draining_.unlink(c);
        draining_.append(c);
    }
}

void Intake::makeRoom() {
    if (draining_.first != nullptr) return close(draining_.first);
    if (heads_.first != nullptr) close(heads_.first);
}

UniqueFd Intake::retire(Connection* c) {
    if (c->watched) poller_->remove(c->fd.get());
    c->watched = false;
    if (c->draining) {
        draining_.unlink(c);
    } else {
        heads_.unlink(c);
        const auto mine = peers_.find(c->peer);
        mine->second.unlink(c);
        if (mine->second.size == 0) peers_.erase(mine);
    }
    c->dead = true;
    closed_.push_back(c);
    return std::move(c->fd);
}

void Intake::close(Connection* c) {
    retire(c);
}

void Intake::expire(Clock::time_point now) {
    while (heads_.first != nullptr && heads_.first->deadline <= now) close(heads_.first);
    while (draining_.first != nullptr && draining_.first->deadline <= now) {
        close(draining_.first);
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
    if (!listenerWatched_ && listener_) soonest = std::min(soonest, rearmListenerAt_);
    if (soonest == Clock::time_point::max()) return -1;
    if (soonest <= now) return 0;
    // Rounded up, so the loop never wakes just before a deadline and waits again at once.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(soonest - now).count();
    return static_cast<int>(std::min<long long>(wait, INT_MAX));
}

}  // namespace transfercore
