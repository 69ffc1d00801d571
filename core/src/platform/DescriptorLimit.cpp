#include "platform/DescriptorLimit.hpp"

#include <sys/resource.h>

#include <climits>
#include <mutex>

namespace transfercore::sys {

// The descriptor limit as it stands, for the default bound on pending connections.
std::size_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

void raiseDescriptorLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
        // macOS refuses a soft limit above OPEN_MAX, whatever the hard limit says.
        if (wanted == RLIM_INFINITY || wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
}

}  // namespace transfercore::sys
