/*
 * Counts wrong codes per address and turns the counts into pauses, using the times the caller
 * passes in. The caller reduces a peer to its key with addressOf(), asks pausedUntil() about that
 * key, then reports the result through wrong() or right() with the same key. No timer runs: stale
 * entries are swept when the next wrong code arrives. The pause for everyone is kept outside the
 * table, so right() leaves it standing.
 */
#include "pairing/Guesses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace transfercore::pairing {

namespace {

// `rounds` must be at least 1, or the shift count turns negative. Round 1 gives 60 s and round 6
// gives 1920 s; round 7 would give 3840 s and is cut to 3600. Capping the exponent at 16 keeps the
// product from overflowing however many rounds pile up.
Guesses::Clock::duration pauseAfter(int rounds) {
    const int doublings = std::min(rounds - 1, 16);
    return std::min<Guesses::Clock::duration>(Guesses::firstPause * (1LL << doublings),
                                              Guesses::longestPause);
}

}  // namespace

std::string Guesses::addressOf(const std::string& peer) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, peer.c_str(), &v6) != 1) return peer;
    char text[INET6_ADDRSTRLEN + 4];
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4{};
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        if (::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) return peer;
        return text;
    }
    // Clearing the last eight bytes gives all addresses of one /64 the same key.
    std::memset(v6.s6_addr + 8, 0, 8);
    if (::inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return peer;
    return std::string(text) + "/64";
}

std::optional<Guesses::Clock::time_point> Guesses::pausedUntil(const std::string& address,
                                                               Clock::time_point now) const {
    Clock::time_point until = everyonePausedUntil_;
    if (const auto found = addresses_.find(address); found != addresses_.end()) {
        until = std::max(until, found->second.pausedUntil);
    }
    if (now >= until) return std::nullopt;
    return until;
}

std::optional<Guesses::Clock::time_point> Guesses::everyonePausedUntil(
    Clock::time_point now) const {
    if (now >= everyonePausedUntil_) return std::nullopt;
    return everyonePausedUntil_;
}

Guesses::Verdict Guesses::wrong(const std::string& address, Clock::time_point now) {
    // One pass forgets the addresses gone quiet, counts those guessing now and finds the one to
    // make room, should this address be new to a full table.
    std::size_t guessing = 0;
    auto oldest = addresses_.end();
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        const Address& seen = it->second;
        // The calling address is spared here because a stale entry of its own is reset after the
        // loop, and it is left out of the count because it is added once there.
        if (now - seen.lastWrong >= forgetAfter && it->first != address) {
            it = addresses_.erase(it);
            continue;
        }
        if (now - seen.lastWrong < guessingWindow && it->first != address) ++guessing;
        if (oldest == addresses_.end() || seen.lastWrong < oldest->second.lastWrong) oldest = it;
        ++it;
    }
    auto found = addresses_.find(address);
    if (found == addresses_.end()) {
        if (addresses_.size() >= mostAddresses && oldest != addresses_.end()) {
            addresses_.erase(oldest);
        }
        found = addresses_.emplace(address, Address{}).first;
    }
    Address& guesser = found->second;
    if (now - guesser.lastWrong >= forgetAfter) guesser = Address{};
    ++guessing;
    guesser.lastWrong = now;
    // The count restarts with each pause but `rounds` stays, so codes 1 to 5 earn 60 s and codes 6
    // to 10 earn 120 s.
    if (++guesser.wrongThisRound >= wrongCodesPerRound) {
        guesser.wrongThisRound = 0;
        ++guesser.rounds;
        guesser.pausedUntil = now + pauseAfter(guesser.rounds);
    }

    Verdict verdict;
    // Three other addresses within the window plus this one make four.
    if (guessing >= addressesForEveryonesPause) {
        everyonePausedUntil_ = now + everyonesPause;
        verdict.everyonePausedBy = guessing;
    }
    return verdict;
}

void Guesses::right(const std::string& address) {
    addresses_.erase(address);
}

void Guesses::clear() {
    addresses_.clear();
    everyonePausedUntil_ = Clock::time_point::min();
}

}  // namespace transfercore::pairing
