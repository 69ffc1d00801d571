// This computer's IPv4 addresses, as the front ends show them to the user.
#include "platform/LocalAddresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace transfercore::sys {

std::vector<LocalAddress> localAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);

    std::vector<LocalAddress> result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        // Only the administrative state counts: a cable just plugged in may not report carrier
        // (IFF_RUNNING) yet, and its address is still the one to type on the phone.
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char host[NI_MAXHOST];
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                          NI_NUMERICHOST) != 0) {
            continue;
        }
        result.push_back({host, entry->ifa_name != nullptr ? entry->ifa_name : ""});
    }
    return result;
}

}  // namespace transfercore::sys
