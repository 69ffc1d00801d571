/*
 * Keeps download tickets in memory, each tied to one path and to the token that took it. One lock
 * guards the list, and expired entries are swept when a ticket is issued or presented, not by a
 * timer. A download under way holds a count it shares with its entry; the sweep spares an entry
 * while that count is above zero.
 */
#include "web/Tickets.hpp"

#include "platform/Sys.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <map>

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
    const Clock::time_point now = now_();
    // Sweeping comes first, so that dead tickets neither fill a phone's share nor push out a live
    // one.
    dropExpired(now);
    makeRoomFor(token);
    entries_.push_back({ticket, path, token, now});
    return ticket;
}

void Tickets::makeRoomFor(const std::string& token) {
    std::map<std::string_view, std::size_t> held;
    for (const Entry& entry : entries_) ++held[entry.token];
    std::string giver;
    // A phone holding 64 gives up one of its own; one holding 3 while 1024 are stored takes the
    // place from whichever phone holds most.
    if (held[token] >= perPhone) {
        giver = token;
    } else if (entries_.size() >= capacity) {
        giver = std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
                    return a.second < b.second;
                })->first;
    } else {
        return;
    }
    auto oldest = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->token == giver && (oldest == entries_.end() || entry->lastUse < oldest->lastUse))
            oldest = entry;
    }
    // Whichever branch chose the giver, it holds at least one entry, so this is never end().
    entries_.erase(oldest);
}

std::optional<std::string> Tickets::admits(std::string_view ticket, std::string_view path) {
    MutexLock hold(lock_);
    const Clock::time_point now = now_();
    dropExpired(now);
    Entry* found = nullptr;
    for (Entry& entry : entries_) {
        // The comparison stands before the null test so that it still runs after a match.
        if (text::constantTimeEquals(entry.ticket, ticket) && found == nullptr) found = &entry;
    }
    // A wrong path looks the same as an unknown ticket, and does not renew it.
    if (found == nullptr || found->path != path) return std::nullopt;
    found->lastUse = now;
    return found->token;
}

std::shared_ptr<void> Tickets::holdWhileSent(std::string_view ticket) {
    MutexLock hold(lock_);
    for (const Entry& entry : entries_) {
        if (!text::constantTimeEquals(entry.ticket, ticket)) continue;
        std::shared_ptr<Sending> sending = entry.sending;
        ++sending->downloads;
        // The pointer is null but still runs its deleter when the last copy goes, so callers must
        // keep it without testing it. The deleter owns the count and a copy of the clock, and
        // needs neither the lock nor the entry.
        return std::shared_ptr<void>(nullptr, [sending, now = now_](void*) {
            // The end is written before the count drops, so that whoever sees no download
            // under way also sees when the last one ended.
            sending->lastEnd = now().time_since_epoch().count();
            --sending->downloads;
        });
    }
    return nullptr;
}

void Tickets::setLifetime(std::chrono::milliseconds lifetime) {
    MutexLock hold(lock_);
    lifetime_ = lifetime;
}

void Tickets::dropExpired(Clock::time_point now) {
    const std::chrono::milliseconds lifetime = lifetime_;
    std::erase_if(entries_, [&](const Entry& entry) {
        if (entry.sending->downloads.load() > 0) return false;
        const Clock::time_point ended{Clock::duration(entry.sending->lastEnd.load())};
        // With a ten-minute lifetime, a ticket last used at minute 0 whose download ended at
        // minute 25 lasts through minute 35. Before a first download ends, lastEnd is the earliest
        // time there is, so lastUse wins.
        return now - std::max(entry.lastUse, ended) > lifetime;
    });
}

}  // namespace transfercore::web
