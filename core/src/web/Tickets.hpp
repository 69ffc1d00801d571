// Internal to TransferCore. Download tickets: a browser cannot add the token header to a plain
// link, so the page trades its token for a ticket that lets one GET of one path through, and
// hands the link to the browser's own download manager (which then resumes it by itself).
#pragma once

#include "transfercore/ThreadAnnotations.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transfercore::web {

class Tickets {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // More than one page ever has in use. Each phone has a share of its own, so that one phone
    // taking tickets never expires another's links: past its share, that phone's least recently
    // used ticket goes. Past the bound for all phones, the busiest phone gives one up.
    static constexpr std::size_t perPhone = 64;
    static constexpr std::size_t capacity = 1024;
    static constexpr std::chrono::milliseconds defaultLifetime{10 * 60 * 1000};

    // Tickets that read the time from `now` (tests step it by hand).
    explicit Tickets(Now now = Clock::now) : now_(std::move(now)) {}

    // A new ticket (32 hex digits from the secure random source) for the logical path `path`,
    // taken by the phone whose token is `token`.
    std::string issue(const std::string& path, const std::string& token) EXCLUDES(lock_);

    // The token of the phone that took `ticket`, when it was issued for `path` and used within
    // the lifetime; a use renews it. The caller checks that phone is still paired: a ticket is
    // worth no more than the token behind it. Every stored ticket is compared, in constant
    // time, whatever matches.
    std::optional<std::string> admits(std::string_view ticket, std::string_view path)
        EXCLUDES(lock_);

    // Keeps `ticket` from expiring for as long as what is returned is kept (a download it let
    // through), its lifetime then counting from the end: a browser resumes a long download
    // with the link it began with.
    std::shared_ptr<void> holdWhileSent(std::string_view ticket) EXCLUDES(lock_);

    void setLifetime(std::chrono::milliseconds lifetime) EXCLUDES(lock_);

  private:
    // Shared with the downloads under way, which may outlive the tickets.
    struct Sending {
        std::atomic<int> downloads{0};
        std::atomic<Clock::rep> lastEnd{Clock::time_point::min().time_since_epoch().count()};
    };
    struct Entry {
        std::string ticket;
        std::string path;
        std::string token;
        Clock::time_point lastUse;
        std::shared_ptr<Sending> sending = std::make_shared<Sending>();
    };
    void dropExpired(Clock::time_point now) REQUIRES(lock_);
    // Makes room for one more ticket of `token`.
    void makeRoomFor(const std::string& token) REQUIRES(lock_);

    const Now now_;
    Mutex lock_;
    std::vector<Entry> entries_ GUARDED_BY(lock_);
    std::chrono::milliseconds lifetime_ GUARDED_BY(lock_) = defaultLifetime;
};

}  // namespace transfercore::web
