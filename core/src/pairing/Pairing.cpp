/*
 * Answers pairing requests by checking the sent code against the current one and trading a match
 * for a stored token. pair() works in two stages: under lock_ it settles the outcome and copies
 * what it needs into locals, then it stores, raises events and replies with the lock released. The
 * code and the guess counts share that lock, so they change together.
 */
#include "pairing/Pairing.hpp"

#include "platform/Sys.hpp"
#include "platform/Text.hpp"
#include "transfercore/HTTPResponse.hpp"

#include <cstdio>

namespace transfercore::pairing {

Pairing::Pairing(std::shared_ptr<TokenStore> store, const Events& events,
                 std::optional<std::string> fixedCode)
    : store_(std::move(store)),
      events_(events),
      fixedCode_(fixedCode.has_value()),
      code_(fixedCode ? std::move(*fixedCode) : drawCode()) {}

// Zero-filled to six digits: 42 becomes "000042", which with its terminator fits the buffer.
std::string Pairing::drawCode() {
    char code[8];
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(sys::uniformRandom(1000000)));
    return code;
}

std::string Pairing::code() const {
    MutexLock hold(lock_);
    return code_;
}

void Pairing::renew() {
    std::string code = drawCode();
    MutexLock hold(lock_);
    code_ = std::move(code);
    guesses_.clear();
}

std::optional<Pairing::Clock::time_point> Pairing::pausedUntil() const {
    MutexLock hold(lock_);
    return guesses_.everyonePausedUntil(Clock::now());
}

void Pairing::pair(int socket, const HTTPRequest& request, const std::string& peer) {
    const std::string code = request.parameter("code").valueOr("");
    const std::string device = request.parameter("device").valueOr("Phone");

    const std::string address = Guesses::addressOf(peer);

    enum class Outcome { paused, right, wrong };
    Outcome outcome;
    std::optional<ServerEvent::CodeGuessing> guessing;
    std::optional<std::string> replacement;
    long long secondsLeft = 0;
    {
        MutexLock hold(lock_);
        // One reading of the clock serves the whole decision. A pause that wrong() starts ends 60
        // s after this same `now`, so everyonePausedUntil(now) below is sure to hold a value when
        // it is dereferenced.
        const auto now = Clock::now();
        // Asked before the code is compared: during a pause even the right code is turned away,
        // and no attempt is counted.
        if (const auto until = guesses_.pausedUntil(address, now)) {
            outcome = Outcome::paused;
            // Rounded up, so a client that waits this long finds the pause over.
            secondsLeft = std::chrono::ceil<std::chrono::seconds>(*until - now).count();
        } else if (text::constantTimeEquals(code, code_)) {
            outcome = Outcome::right;
            guesses_.right(address);
        } else {
            outcome = Outcome::wrong;
            const Guesses::Verdict verdict = guesses_.wrong(address, now);
            if (verdict.everyonePausedBy > 0) {
                guessing = ServerEvent::CodeGuessing{verdict.everyonePausedBy,
                                                     *guesses_.everyonePausedUntil(now)};
                // Whatever the guessers learnt of the old code is worth nothing now.
                if (!fixedCode_) {
                    code_ = drawCode();
                    replacement = code_;
                }
            }
        }
    }

    // add() writes to disk, so holding lock_ here would block code() and other pairing requests
    // for that long.
    switch (outcome) {
        case Outcome::paused:
            return HTTPResponse::json(
                socket, 429, {{"error", "Too many wrong codes. Wait a minute and try again."}},
                {{"Retry-After", std::to_string(secondsLeft)}});
        case Outcome::right: {
            // The token is returned even if saving it failed; the store then holds the phone in
            // memory and keeps the change pending for its next save.
            const std::string token = store_->add(device);
            events_.raise(ServerEvent::Paired{device, peer});
            return HTTPResponse::json(socket, 200, {{"token", token}});
        }
        // The wrong code that starts a pause still gets 403; 429 begins with the next attempt.
        // `replacement` stays empty when the code is fixed.
        case Outcome::wrong:
            events_.raise(ServerEvent::WrongCode{peer});
            if (guessing) {
                events_.raise(*guessing);
                events_.raise(ServerEvent::LockedOut{replacement});
            }
            return HTTPResponse::json(socket, 403, {{"error", "Wrong pairing code"}});
    }
}

}  // namespace transfercore::pairing
