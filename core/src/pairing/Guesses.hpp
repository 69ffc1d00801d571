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

    // How these were chosen, with what a guesser of a six-digit code can expect (half the
    // million codes tried, one at a time, none twice):
    // - One address: five wrong codes, then a pause of one minute, doubled for each further
    //   round up to an hour. Once at the cap that is five codes an hour: about 11 years on
    //   average. The owner who mistypes five times waits a minute, as before; New Code lifts
    //   every pause at once.
    // - Many addresses (all 254 of a /24): while at most three addresses guess within ten
    //   minutes, each still on its own pauses, about 90 codes an hour get through: about 8
    //   months (a fixed code; a drawn one is never replaced without the pause for everyone).
    //   A fourth address pauses everyone for the minute, and the addresses stay counted for the
    //   ten minutes, so while they keep at it every wrong code starts that minute again: one
    //   code a minute, a fresh code each time, about 2 years.
    // Four, because the owner's own phones, mistyping, are rarely three at once.
    static constexpr int wrongCodesPerRound = 5;
    static constexpr std::chrono::seconds firstPause{60};
    static constexpr std::chrono::seconds longestPause{3600};
    static constexpr std::size_t addressesForEveryonesPause = 4;
    static constexpr std::chrono::seconds guessingWindow{600};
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
