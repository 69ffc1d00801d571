// Lingering close: connections whose answer is written but whose input was not all read are
// drained before they are closed, since closing a socket with unread input makes the kernel
// send a reset that destroys the answer still on its way.
#include "net/Intake.hpp"
#include "net/IntakeReceive.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace transfercore {

namespace {

using namespace std::chrono_literals;
using intake::receive;
using intake::wouldBlock;

// Draining: at most this long without input, and this long in all.
constexpr auto drainQuiet = 5s;
constexpr auto drainTotal = 30s;
// Bytes drained per wake-up, so one fast sender cannot hold the loop.
constexpr std::size_t drainPerWakeup = 1 << 20;
// Bytes drained from one connection in all: the largest body a phone sends (a refused 16 MiB
// piece) with room to spare. A sender of more is not waiting for an answer, it is using the
// loop's time, and is cut off.
constexpr std::size_t drainLimit = std::size_t{17} << 20;

}  // namespace

bool Intake::linger(UniqueFd& connection) {
    {
        MutexLock hold(postLock_);
        if (ended_) return false;
        posted_.push_back({connection.release(), true, 0, {}, {}});
    }
    wake();
    return true;
}

void Intake::beginDraining(UniqueFd fd, Clock::time_point now) {
    ::shutdown(fd.get(), SHUT_WR);
    if (admission_.full(heads_.size, draining_.size)) makeRoom();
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

}  // namespace transfercore
