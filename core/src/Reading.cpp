// The shared-folder reading endpoints: /api/list, /api/tree and /api/file.
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/TransferServer.hpp"

namespace transfercore {

void TransferServer::serveReading(int socket, const HTTPRequest&, Reading, const std::string&) {
    // Not built yet: the reading endpoints answer as an unknown path does.
    HTTPResponse::json(socket, 404, {{"error", "Not found"}});
}

}  // namespace transfercore
