// The shared-folder reading endpoints /api/list, /api/tree and /api/file: the phone's path is
// mapped into the shared folder, confined to it, and handed to the endpoint's body.
#include "platform/Beneath.hpp"
#include "share/Paths.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/TransferServer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace transfercore {

void TransferServer::serveReading(int socket, const HTTPRequest& request, Reading endpoint,
                                  const std::string& peer, bool browser) {
    const QueryParameter parameter = request.parameter("path");
    const std::optional<paths::LogicalPath> logical =
        parameter.kind == QueryParameter::Kind::undecodable ? std::nullopt
                                                            : paths::parseLogical(parameter.value);
    if (!logical) return HTTPResponse::json(socket, 400, {{"error", "Bad path"}});

    std::string candidate = rootPath_;
    for (const std::string& component : logical->components) {
        candidate = paths::join(candidate, component);
    }
    const auto found = [](const std::optional<beneath::Parent>& at, struct stat& info) {
        return at &&
               ::fstatat(at->folder.get(), at->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
               !S_ISLNK(info.st_mode);
    };
    struct stat info;
    // Most paths hold no link at all: then the path opened beneath the shared folder with links
    // refused is its own resolution, and resolving it component by component can be skipped.
    std::optional<std::string> resolved;
    std::optional<beneath::Parent> at;
    if (logical->components.size() <= paths::maxComponents) {
        at = beneath::openParent(rootFolder_.get(), logical->text);
        if (found(at, info)) resolved = std::move(candidate);
    }
    if (!resolved) {
        // The resolved location holds no link, so it is opened beneath the shared folder with
        // links refused: one swapped in since the resolution makes the open fail rather than
        // lead out.
        resolved = paths::inside(rootPath_, candidate);
        at.reset();
        if (resolved) {
            at = beneath::openParent(rootFolder_.get(), paths::relativeTo(rootPath_, *resolved));
        }
        if (!found(at, info)) return HTTPResponse::json(socket, 404, {{"error", "Not found"}});
    }
    const bool folder = S_ISDIR(info.st_mode);

    switch (endpoint) {
        case Reading::list:
        case Reading::tree:
            if (!folder) return HTTPResponse::json(socket, 400, {{"error", "Not a folder"}});
            if (endpoint == Reading::list) {
                return list(socket, at->folder.get(), at->name, *resolved, logical->text);
            }
            return tree(socket, at->folder.get(), at->name, *resolved, logical->text);
        case Reading::file:
            if (folder) return HTTPResponse::json(socket, 400, {{"error", "That's a folder"}});
            return sendFile(socket, at->folder.get(), at->name, info, logical->text, request, peer,
                            store_->deviceOf(request.header("x-transfer-token")).value_or(""),
                            browser);
    }
}

UniqueFd TransferServer::openRootFolder(const std::string& rootPath) {
    return beneath::openRoot(rootPath);
}

}  // namespace transfercore
