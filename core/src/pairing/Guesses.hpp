// Internal to TransferCore. Who is guessing pairing codes: wrong codes are counted per address,
// an address that keeps guessing is paused on its own for longer each time, and pairing pauses
// for every phone only when several addresses guess at once. So one machine guessing never keeps
// the owner's phone from pairing, and a whole subnet guessing gains little over one machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace transfercore::pairing {

// Not thread-safe: Pairing calls it under its own lock. Every call is given the time, so tests
// can step through hours of guessing without waiting.
class Guesses {
  public:
    using Clock = std::chrono::steady_clock;

    // How these were chosen, with what a guesser of a six-digit code can expect (simulated
    // against this class, the guesser sending as fast as it is let; half the million codes
    // tried on average when none is tried twice and the code stays):
    // - One address: five wrong codes, then a pause of a minute, doubled each further round up
    //   to an hour. At the cap that is five codes an hour: about 11 years. The owner who
    //   mistypes five times waits a minute, as before; New Code lifts every pause at once.
    // - All 254 addresses of a /24, never more than three within half an hour (so no one else
    //   is paused and the code stays): about 88 codes an hour, each address fast only in its
    //   first rounds: about 8 months. All of them at once: four addresses within the half hour
    //   pause everyone for the minute and draw a new code, and while they stay counted each
    //   wrong code starts that minute again: about 62 codes an hour, about 22 months (11 with
    //   a fixed code).
    // Four addresses, because the owner's own phones rarely mistype three at once; half an hour,
    // because a longer window slows a subnet further but keeps pausing everyone for longer
    // after an attack, at any one wrong code.
    static constexpr int wrongCodesPerRound = 5;
    static constexpr std::chrono::seconds firstPause{60};
    static constexpr std::chrono::seconds longestPause{3600};
    static constexpr std::size_t addressesForEveryonesPause = 4;
    static constexpr std::chrono::seconds guessingWindow{1800};
    static constexpr std::chrono::seconds everyonesPause{60};
    // An attacker's addresses cost memory: the table is bounded, and an address that made no
    // wrong code for a day (long after its longest pause) is forgotten. When full, the one whose
    // last wrong code is oldest makes room; that many addresses at once keep everyone paused
    // anyway.
    static constexpr std::size_t mostAddresses = 1024;
    static constexpr std::chrono::hours forgetAfter{24};

    // What wrong codes are counted by for the peer address text `peer`: an IPv4 address (also
    // one mapped into IPv6) as it is; an IPv6 address by its /64, which one machine on the
    // network can fill with addresses of its own; any other text unchanged.
    static std::string addressOf(const std::string& peer);

    // When `address` may try a code again (the later of everyone's pause and its own); nothing
    // when it may now.
    std::optional<Clock::time_point> pausedUntil(const std::string& address,
                                                 Clock::time_point now) const;
    // The end of the pause for everyone; nothing while there is none.
    std::optional<Clock::time_point> everyonePausedUntil(Clock::time_point now) const;

    struct Verdict {
        // This wrong code started a pause for everyone: how many addresses were guessing (0:
        // none started).
        std::size_t everyonePausedBy = 0;
    };
    // Counts a wrong code from `address`, which pausedUntil() let through.
    Verdict wrong(const std::string& address, Clock::time_point now);
    // A right code from `address`: what it earned is forgotten.
    void right(const std::string& address);
    // Forgets every address and lifts every pause.
    void clear();

    std::size_t addressesKnown() const { return addresses_.size(); }

  private:
    struct Address {
        int wrongThisRound = 0;
        int rounds = 0;  // pauses earned so far
        Clock::time_point pausedUntil;
        Clock::time_point lastWrong;
    };

    std::unordered_map<std::string, Address> addresses_;
    Clock::time_point everyonePausedUntil_ = Clock::time_point::min();
};

}  // namespace transfercore::pairing
