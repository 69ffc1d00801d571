#include "web/Tickets.hpp"

#include "platform/Sys.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace transfercore::web {

std::string Tickets::issue(const std::string& path, const std::string& token) {
    unsigned char bytes[16];
    sys::secureRandom(bytes, sizeof bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string ticket;
    for (const unsigned char byte : bytes) {
        ticket += hex[byte >> 4];
        ticket += hex[byte & 15];
    }
    MutexLock hold(lock_);
    const Clock::time_point now = Clock::now();
    dropExpired(now);
    if (entries_.size() >= capacity) {
        entries_.erase(
            std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; }));
    }
    entries_.push_back({ticket, path, token, now});
    return ticket;
}

std::optional<std::string> Tickets::admits(std::string_view ticket, std::string_view path) {
    MutexLock hold(lock_);
    const Clock::time_point now = Clock::now();
    dropExpired(now);
    Entry* found = nullptr;
    for (Entry& entry : entries_) {
        if (text::constantTimeEquals(entry.ticket, ticket) && found == nullptr) found = &entry;
    }
    if (found == nullptr || found->path != path) return std::nullopt;
    found->lastUse = now;
    return found->token;
}

void Tickets::setLifetime(std::chrono::milliseconds lifetime) {
    MutexLock hold(lock_);
    lifetime_ = lifetime;
}

void Tickets::dropExpired(Clock::time_point now) {
    const std::chrono::milliseconds lifetime = lifetime_;
    std::erase_if(entries_, [&](const Entry& entry) { return now - entry.lastUse > lifetime; });
}

}  // namespace transfercore::web
