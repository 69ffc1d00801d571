/*
 * Keeps one thread-local record per thread of how the current answer is going. An Answer resets it
 * at both ends of its life; in between, the head, the body reads and the writes set flags that
 * kept() combines at the end.
 */
#include "http/KeepAlive.hpp"

namespace transfercore::keepalive {

namespace {

struct State {
    bool active = false;
    bool offered = false;
    bool saidKeep = false;
    bool saidClose = false;
    bool failed = false;
    bool bodyWhole = false;
    long long bodyLength = 0;
    long long idleSeconds = 0;
    std::function<void()> afterwards;
};

thread_local State current;

}  // namespace

Answer::Answer(bool offered, std::chrono::milliseconds idle, long long bodyLength) {
    current = State{};
    current.active = true;
    current.offered = offered;
    current.bodyLength = bodyLength;
    current.idleSeconds = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
}

Answer::~Answer() {
    // Taken out and the record cleared before it runs, so a call to afterwards() from inside the
    // work finds no active answer and runs at once.
    std::function<void()> work = std::move(current.afterwards);
    current = State{};
    if (work) work();
}

bool Answer::kept() const {
    return current.offered && current.saidKeep && !current.saidClose && !current.failed;
}

const char* connectionHeader(bool delimited, long long& idleSeconds) {
    // A body still unread would be taken for the next request's head, so it forces a close.
    if (current.offered && delimited && (current.bodyLength == 0 || current.bodyWhole)) {
        current.saidKeep = true;
        idleSeconds = current.idleSeconds;
        return "keep-alive";
    }
    // Answers made off a request (the intake's own) or not offered: as always.
    if (current.active) current.saidClose = true;
    return "close";
}

bool stays() {
    return current.saidKeep && !current.saidClose;
}

void afterwards(std::function<void()> work) {
    if (current.active) {
        // One piece of work is held; a later call replaces it.
        current.afterwards = std::move(work);
    } else {
        work();
    }
}

void writeFailed() {
    current.failed = true;
}

void bodyRead() {
    current.bodyWhole = true;
}

}  // namespace transfercore::keepalive
