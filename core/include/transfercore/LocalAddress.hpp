// Public. One IPv4 address of this computer and the interface that carries it.
#pragma once

#include <string>

namespace transfercore {

struct LocalAddress {
    std::string address;    // dotted decimal, e.g. 192.168.1.20
    std::string interface;  // e.g. en0, wlan0
};

}  // namespace transfercore
