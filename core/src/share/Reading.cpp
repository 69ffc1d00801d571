// The shared-folder reading endpoints /api/list, /api/tree and /api/file: the phone's path is
// mapped into the shared folder, confined to it, and handed to the endpoint's body.
#include "share/Paths.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/TransferServer.hpp"

#include <sys/stat.h>

namespace transfercore {

void TransferServer::serveReading(int socket, const HTTPRequest& request, Reading endpoint,
                                  const std::string& peer) {
    const QueryParameter parameter = request.parameter("path");
    const std::optional<paths::LogicalPath> logical =
        parameter.kind == QueryParameter::Kind::undecodable ? std::nullopt
                                                            : paths::parseLogical(parameter.value);
    if (!logical) return HTTPResponse::json(socket, 400, {{"error", "Bad path"}});

    std::string candidate = rootPath_;
    for (const std::string& component : logical->components) {
        candidate = paths::join(candidate, component);
    }
    const std::optional<std::string> resolved = paths::inside(rootPath_, candidate);
    struct stat info;
    if (!resolved || ::stat(resolved->c_str(), &info) != 0) {
        return HTTPResponse::json(socket, 404, {{"error", "Not found"}});
    }
    const bool folder = S_ISDIR(info.st_mode);

    switch (endpoint) {
        case Reading::list:
        case Reading::tree:
            if (!folder) return HTTPResponse::json(socket, 400, {{"error", "Not a folder"}});
            if (endpoint == Reading::list) return list(socket, *resolved, logical->text);
            return tree(socket, *resolved, logical->text);
        case Reading::file:
            if (folder) return HTTPResponse::json(socket, 400, {{"error", "That's a folder"}});
            return sendFile(socket, *resolved, logical->text, request.header("range"), peer);
    }
}

}  // namespace transfercore
