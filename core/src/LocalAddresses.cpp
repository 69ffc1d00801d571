// This computer's IPv4 addresses, as the front ends show them to the user.
#include "transfercore/TransferServer.hpp"

namespace transfercore {

std::vector<LocalAddress> TransferServer::localAddresses() {
    return {};  // Not built yet.
}

}  // namespace transfercore
