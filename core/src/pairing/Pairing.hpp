// Internal to TransferCore. Pairing a phone: the six-digit code, the wrong codes and the pauses
// they earn (see Guesses), and the POST /api/pair exchange that trades the code for a token.
#pragma once

#include "pairing/Guesses.hpp"
#include "platform/Events.hpp"
#include "transfercore/HTTPRequest.hpp"
#include "transfercore/ServerEvent.hpp"
#include "transfercore/ThreadAnnotations.hpp"
#include "transfercore/TokenStore.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace transfercore::pairing {

class Pairing {
  public:
    using Clock = std::chrono::steady_clock;

    // With `fixedCode`, that code for ever (a pause then keeps it); otherwise a drawn one,
    // replaced after each pause.
    Pairing(std::shared_ptr<TokenStore> store, const Events& events,
            std::optional<std::string> fixedCode);

    // A fresh six-digit code drawn uniformly from the secure random source.
    static std::string drawCode();

    // Any thread.
    std::string code() const EXCLUDES(lock_);
    // Draws a new code, forgets every wrong code and lifts every pause.
    void renew() EXCLUDES(lock_);
    // When pairing may go on again for every phone; nothing while it is not paused for all (an
    // address paused on its own does not count).
    std::optional<Clock::time_point> pausedUntil() const EXCLUDES(lock_);

    // Answers one POST /api/pair on `socket` (the caller checked the method); what it leads
    // to is reported as events, without a lock held.
    void pair(int socket, const HTTPRequest& request, const std::string& peer) EXCLUDES(lock_);

  private:
    const std::shared_ptr<TokenStore> store_;
    const Events& events_;
    const bool fixedCode_;

    mutable Mutex lock_;
    std::string code_ GUARDED_BY(lock_);
    Guesses guesses_ GUARDED_BY(lock_);
};

}  // namespace transfercore::pairing
