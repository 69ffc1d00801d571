// The first read at a fresh connection, made on a worker: most clients send their request
// right after connecting, so it is usually served from here without a round through the loop.
#include "net/Intake.hpp"
#include "config.h"
#include "net/IntakeReceive.hpp"

#include <poll.h>

#include <chrono>

namespace transfercore {

namespace {

using namespace std::chrono_literals;
using intake::receive;
using intake::terminator;
using intake::wouldBlock;

// How long a first read waits for a head that has not arrived yet.
constexpr std::chrono::nanoseconds firstReadWait = 250us;

}  // namespace

Intake::FreshConnection::FreshConnection(std::shared_ptr<Intake> intake, UniqueFd fd,
                                         std::uint32_t peer, Clock::time_point accepted)
    : intake_(std::move(intake)), fd_(std::move(fd)), peer_(peer), accepted_(accepted) {
    intake_->atWorkers_.fetch_add(1, std::memory_order_relaxed);
}

Intake::FreshConnection::~FreshConnection() {
    if (intake_) intake_->atWorkers_.fetch_sub(1, std::memory_order_acq_rel);
}

bool Intake::FreshConnection::readArrived(std::string& head, std::size_t& headerEnd) {
    head.resize(HTTPRequest::headerReadSize);
    ssize_t n = receive(fd_.get(), head.data(), head.size());
    if (n < 0 && wouldBlock(errno)) {
        // A client writes its request right after connecting, often just after the accept: a
        // moment's wait here is far cheaper than the round through the intake, and bounds what
        // a silent connection costs a worker to that moment.
        pollfd ready{fd_.get(), POLLIN, 0};
#if PELLORIN_HAVE_PPOLL
        const timespec moment{0, firstReadWait.count()};
        ::ppoll(&ready, 1, &moment, nullptr);
#else
        ::poll(&ready, 1, 1);  // poll() counts in milliseconds
#endif
        n = receive(fd_.get(), head.data(), head.size());
    }
    if (n == 0 || (n < 0 && !wouldBlock(errno))) {
        fd_.reset();
        return false;
    }
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    headerEnd = head.find(terminator);
    if (headerEnd != std::string::npos) return true;
    // Posted while this still counts, so the loop is there to take it.
    intake_->post({fd_.release(), false, peer_, accepted_, std::move(head)});
    return false;
}

}  // namespace transfercore
