// The upload folder and the /api/upload exchange.
#include "Sys.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/TransferServer.hpp"

namespace transfercore {

std::optional<std::filesystem::path> TransferServer::uploadFolder() const {
    MutexLock hold(lock_);
    return inbox_;
}

void TransferServer::setUploadFolder(std::optional<std::filesystem::path> folder) {
    if (folder) folder = sys::standardized(*folder);
    {
        MutexLock hold(lock_);
        inbox_ = std::move(folder);
    }
    removeStaleUploads();
}

std::filesystem::path TransferServer::defaultUploadFolder(const std::filesystem::path& folder) {
    return folder / "From BlackBerry";
}

std::string TransferServer::safeUploadName(std::string_view name) {
    return std::string(name);  // Not built yet.
}

void TransferServer::removeStaleUploads() {
    // Not built yet.
}

void TransferServer::upload(int socket, const HTTPRequest& request, const std::string&) {
    if (request.method != "GET" && request.method != "POST") {
        return HTTPResponse::json(socket, 405, {{"error", "Use GET or POST"}});
    }
    if (!store_->isValid(request.header("x-transfer-token"))) {
        return HTTPResponse::json(socket, 401, {{"error", "Not paired with this Mac"}});
    }
    // Not built yet: the exchange answers as an unknown path does.
    HTTPResponse::json(socket, 404, {{"error", "Not found"}});
}

}  // namespace transfercore
