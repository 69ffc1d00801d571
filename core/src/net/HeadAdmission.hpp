// Internal to TransferCore. The intake's policy for connections whose request head is still
// coming in (pending heads): how many one peer address may have, how many and how many bytes
// there may be in all, and which one gives way at a bound. It keeps no connections and reads
// no clock: the intake tells it what it holds and the time, and does what it answers.
//
// At every bound the oldest pending head gives way, which may be the new one (heads come back
// from their first look in any order), so a new connection is never refused for lack of room
// while an older one holds it. A peer whose oldest head is still young is opening connections
// faster than their heads come in (a burst, not idling): it may have more, within a hard bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace transfercore {

class HeadAdmission {
  public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::chrono::milliseconds headDeadline{60000};
        std::size_t perPeer = 256;
        std::chrono::milliseconds grace{1000};
        std::size_t limit = 0;  // pending heads and draining connections; 0: from descriptors
        std::size_t bytes = std::size_t{64} << 20;
    };
    // How many times its bound a peer may have while its heads are all young.
    static constexpr std::size_t burstBound = 4;

    enum class Verdict {
        admit,        // room for the new head
        refuseNew,    // the new head is the oldest that could give way: close it
        closeOldest,  // close the oldest (then ask again, where the question is a loop)
    };

    explicit HeadAdmission(const Options& options);

    std::chrono::milliseconds headDeadline() const { return options_.headDeadline; }
    // Pending heads and draining connections, at most.
    std::size_t limit() const { return limit_; }

    // A new head whose deadline is `deadline`, from a peer that has `peerHeads` pending, the
    // oldest of them due at `peerOldest`. On closeOldest the intake reads that oldest once
    // more (its rest may have arrived unread under a burst) and closes it if still incomplete.
    Verdict forPeer(std::size_t peerHeads, Clock::time_point peerOldest, Clock::time_point deadline,
                    Clock::time_point now) const;

    // The same against the bound in all. `oldestHead`: the deadline of the oldest pending
    // head, if any; closeOldest closes the oldest draining connection, else that head.
    Verdict forCount(std::size_t heads, std::size_t draining,
                     std::optional<Clock::time_point> oldestHead, Clock::time_point deadline) const;

    // The same against the byte budget: the process's pending heads hold `held` bytes and the
    // new one (or the growth of a pending one, due at `deadline`) adds `adding`.
    Verdict forBytes(std::size_t held, std::size_t adding,
                     std::optional<Clock::time_point> oldestHead, Clock::time_point deadline) const;

    // Whether a draining connection must first make room.
    bool full(std::size_t heads, std::size_t draining) const { return heads + draining >= limit_; }

  private:
    const Options options_;
    const std::size_t limit_;
};

}  // namespace transfercore
