// Internal to TransferCore. This computer's own addresses.
#pragma once

#include "transfercore/LocalAddress.hpp"

#include <vector>

namespace transfercore::sys {

// The IPv4 addresses that are up and not loopback, in the system's order.
std::vector<LocalAddress> localAddresses();

}  // namespace transfercore::sys
