// Internal to TransferCore. Readiness of many descriptors for the intake thread: epoll where the
// build found it, poll() everywhere (and with epoll when asked, so tests run both). poll() costs
// O(connections) per wake-up, which is fine at the intake's bounds; kqueue is not used, since no
// test here could run it. Read interest serves the listener, the wake descriptor, heads being
// received and sockets being drained; write interest, answers waiting for room.
// One thread uses a poller; it owns none of the descriptors.
#pragma once

#include <memory>

namespace transfercore {

class Poller {
  public:
    struct Event {
        void* tag;  // as given to add()
    };

    // The best mechanism here, or poll() when `usePoll`; nothing when it cannot be set up.
    static std::unique_ptr<Poller> create(bool usePoll);
    virtual ~Poller() = default;

    // Watches `fd` for input (and hang-ups, which read as input), or with `output` for room to
    // send (and errors) only; false when that fails.
    virtual bool add(int fd, void* tag, bool output = false) = 0;
    virtual void remove(int fd) = 0;
    // Waits up to `timeoutMs` (-1: no limit) and fills at most `capacity` events; gives their
    // number, 0 on time-out or interruption.
    virtual int wait(Event* events, int capacity, int timeoutMs) = 0;
};

}  // namespace transfercore
