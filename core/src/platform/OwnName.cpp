/*
 * Keeps one process-wide name behind a lock, normalized on writing and copied out on reading.
 */
#include "platform/OwnName.hpp"

#include "platform/Text.hpp"
#include "transfercore/ThreadAnnotations.hpp"

namespace transfercore::sys {

namespace {
Mutex nameLock;
std::string announced GUARDED_BY(nameLock);
}  // namespace

void setAdvertisedName(const std::string& name) {
    std::string lower = text::asciiLower(name);
    // One trailing dot is dropped, so "Studio.local." is kept as "studio.local".
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    MutexLock hold(nameLock);
    announced = std::move(lower);
}

std::string advertisedName() {
    MutexLock hold(nameLock);
    return announced;
}

}  // namespace transfercore::sys
