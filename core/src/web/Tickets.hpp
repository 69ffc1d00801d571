// Internal to TransferCore. Download tickets: a browser cannot add the token header to a plain
// link, so the page trades its token for a ticket that lets one GET of one path through, and
// hands the link to the browser's own download manager (which then resumes it by itself).
#pragma once

#include "transfercore/ThreadAnnotations.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transfercore::web {

class Tickets {
  public:
    using Clock = std::chrono::steady_clock;

    // More than one page ever has in use; past it the least recently used ticket goes.
    static constexpr std::size_t capacity = 256;
    static constexpr std::chrono::milliseconds defaultLifetime{10 * 60 * 1000};

    // A new ticket (32 hex digits from the secure random source) for the logical path `path`,
    // taken by the phone whose token is `token`.
    std::string issue(const std::string& path, const std::string& token) EXCLUDES(lock_);

    // The token of the phone that took `ticket`, when it was issued for `path` and used within
    // the lifetime; a use renews it. The caller checks that phone is still paired: a ticket is
    // worth no more than the token behind it. Every stored ticket is compared, in constant
    // time, whatever matches.
    std::optional<std::string> admits(std::string_view ticket, std::string_view path)
        EXCLUDES(lock_);

    void setLifetime(std::chrono::milliseconds lifetime) EXCLUDES(lock_);

  private:
    struct Entry {
        std::string ticket;
        std::string path;
        std::string token;
        Clock::time_point lastUse;
    };
    void dropExpired(Clock::time_point now) REQUIRES(lock_);

    Mutex lock_;
    std::vector<Entry> entries_ GUARDED_BY(lock_);
    std::chrono::milliseconds lifetime_ GUARDED_BY(lock_) = defaultLifetime;
};

}  // namespace transfercore::web
