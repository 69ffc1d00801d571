// Answers waiting for room: a download whose socket stays full for a moment leaves its worker
// and waits here, watched for room to send, under its send time-out; and requests whose wait
// for a share of workers ran out are answered from here.
#include "net/Intake.hpp"
#include "transfercore/HTTPResponse.hpp"

#include <mutex>

namespace transfercore {

namespace {

// Downloads at workers at once after waiting for room: each sends until the socket is full
// again, which at a phone's speed is soon; more that have room wait for one of these.
constexpr std::size_t maxResuming = 64;

// What a request whose wait for its share ran out is told: the computer is busy with that
// phone's (or that address's) other requests, not failing.
constexpr int retryAfterSeconds = 5;

}  // namespace

Intake::Unfinished::Unfinished(std::shared_ptr<Intake> intake, UniqueFd fd,
                               std::unique_ptr<share::UnfinishedDownload> rest, bool inputDeclared,
                               bool timedOut, std::optional<RequestInFlight> inFlight)
    : intake_(std::move(intake)),
      fd_(std::move(fd)),
      rest_(std::move(rest)),
      inputDeclared_(inputDeclared),
      timedOut_(timedOut),
      inFlight_(std::move(inFlight)) {
    intake_->resuming_.fetch_add(1, std::memory_order_relaxed);
}

Intake::Unfinished::~Unfinished() {
    if (!intake_) return;
    intake_->resuming_.fetch_sub(1, std::memory_order_acq_rel);
    if (intake_->readyWaiting_.load(std::memory_order_acquire)) intake_->wake();
}

bool Intake::awaitRoom(UniqueFd& connection, std::unique_ptr<share::UnfinishedDownload>& rest,
                       bool inputDeclared, RequestInFlight inFlight) {
    {
        MutexLock hold(postLock_);
        if (ended_) return false;
        posted_.push_back({connection.release(),
                           false,
                           0,
                           {},
                           {},
                           std::move(rest),
                           inputDeclared,
                           std::move(inFlight)});
    }
    wake();
    return true;
}

void Intake::beginWaitingForRoom(Posted& posted) {
    Connection* c;
    if (!spare_.empty()) {
        c = spare_.back();
        spare_.pop_back();
        c->dead = c->watched = c->draining = c->ready = false;
    } else {
        c = new Connection;
    }
    c->fd = UniqueFd(posted.fd);
    c->sending = true;
    c->deadline = posted.rest->deadline();
    c->rest = std::move(posted.rest);
    c->inputDeclared = posted.inputDeclared;
    c->inFlight.emplace(std::move(*posted.inFlight));
    sending_.insert(c);
    // Unwatched it would never have room: it ends as one that timed out.
    if (!poller_->add(c->fd.get(), c, true)) return resumeSending(c, true);
    c->watched = true;
}

void Intake::resumeSending(Connection* c, bool timedOut) {
    if (!timedOut && resuming_.load(std::memory_order_acquire) >= maxResuming) {
        // Still under its deadline, unwatched, until a worker is free for it.
        if (!c->ready) {
            if (c->watched) poller_->remove(c->fd.get());
            c->watched = false;
            c->ready = true;
            ready_.append(c);
            readyWaiting_.store(true, std::memory_order_release);
        }
        return;
    }
    std::unique_ptr<share::UnfinishedDownload> rest = std::move(c->rest);
    const bool inputDeclared = c->inputDeclared;
    std::optional<RequestInFlight> inFlight = std::move(c->inFlight);
    c->inFlight.reset();
    UniqueFd fd = takeOut(c);
    resume_(Unfinished(shared_from_this(), std::move(fd), std::move(rest), inputDeclared, timedOut,
                       std::move(inFlight)));
}

void Intake::resumeReady() {
    while (ready_.first != nullptr && resuming_.load(std::memory_order_acquire) < maxResuming) {
        resumeSending(ready_.first, false);
    }
    readyWaiting_.store(ready_.first != nullptr, std::memory_order_release);
}

void Intake::answerBusy(int socket) {
    HTTPResponse::json(socket, 503,
                       {{"error", "Too many requests at once. Try again in a moment."}},
                       {{"Retry-After", std::to_string(retryAfterSeconds)}});
}

void Intake::refuseWaiting(WorkerShares::Waiting waiting, Clock::time_point now) {
    // Nothing was sent on it yet, so this short answer never waits for room.
    answerBusy(waiting.connection.get());
    beginDraining(std::move(waiting.connection), now);
}

}  // namespace transfercore
