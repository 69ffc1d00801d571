// Internal to TransferCore. The name this computer is announced by on the local network
// ("studio.local"), for the checks that tell our own names from a foreign site's; empty while
// nothing is announced. Process-wide, as the name is.
#pragma once

#include <string>

namespace transfercore::sys {

void setAdvertisedName(const std::string& name);
std::string advertisedName();

}  // namespace transfercore::sys
