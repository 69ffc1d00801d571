// The page for phones without the app: its files, the download tickets, and the checks that
// keep other sites from using a phone's browser against this computer.
#include "share/Paths.hpp"
#include "share/SharedFolder.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/TransferServer.hpp"
#include "web/BrowserFile.hpp"
#include "web/OwnNames.hpp"
#include "web/PageAssets.hpp"
#include "web/Tickets.hpp"

namespace transfercore {

void TransferServer::setWebPage(bool on) {
    webPage_.store(on);
}

bool TransferServer::webPage() const {
    return webPage_.load();
}

void TransferServer::setTicketLifetime(std::chrono::milliseconds lifetime) {
    tickets_->setLifetime(lifetime);
}

namespace {

void forbidden(int socket) {
    HTTPResponse::json(socket, 403, {{"error", "This address is not allowed"}});
}

// Answers GET and HEAD with the same headers, so a HEAD still states the full length of a body it
// does not receive.
void sendAsset(int socket, const HTTPRequest& request, const web::Asset& asset) {
    if (request.method != "GET" && request.method != "HEAD") {
        return HTTPResponse::json(socket, 405, {{"error", "Use GET"}});
    }
    // The policy limits the page to its own origin and blocks inline scripts and styles, so an
    // asset that relies on either will not work. A versioned file may be reused for 31536000
    // seconds (365 days) without asking; the others are checked with the server before each reuse.
    const HTTPResponse::Headers headers = {
        {"Content-Type", std::string(asset.type)},
        {"Content-Length", std::to_string(asset.body.size())},
        {"Cache-Control", asset.versioned ? "max-age=31536000, immutable" : "no-cache"},
        {"Content-Security-Policy", "default-src 'self'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
    };
    std::string message = HTTPResponse::head(200, headers);
    if (request.method == "GET") message += asset.body;
    HTTPResponse::sendAll(socket, message);
}

// The phone's path as the ticket records it, or nothing when it is not a usable path.
std::optional<std::string> logicalOf(const HTTPRequest& request) {
    // Ticket requests and downloads by ticket both take their path from here, so the path recorded
    // and the path compared have the same form.
    const QueryParameter parameter = request.parameter("path");
    if (parameter.kind == QueryParameter::Kind::undecodable) return std::nullopt;
    const auto logical = paths::parseLogical(parameter.value);
    if (!logical) return std::nullopt;
    return logical->text;
}

}  // namespace

// Runs the browser checks first, then tries the page, the ticket and the download in turn. True
// means an answer, even a refusal, was given and the caller must not send another.
bool TransferServer::serveWeb(int socket, const HTTPRequest& request, const std::string& peer) {
    const std::string& path = request.path;
    const bool page = path == "/" || path.starts_with("/web/");
    const bool ticket = path == "/api/ticket";
    // A request that also carries a token does not count as a download by ticket, so its ticket is
    // not looked at here.
    const bool byTicket = path == "/api/file" && request.parameter("ticket").isPresent() &&
                          !request.header("x-transfer-token");
    const std::string local = web::localAddressOf(socket);

    if (page || ticket || byTicket) {
        // Reads are checked as well as posts: to a browser, a name rebound to this computer is the
        // page's own origin, so a GET may come without an Origin and only the Host gives it away.
        if (!web::hostIsOwn(request.header("host").value_or(""), local)) {
            forbidden(socket);
            return true;
        }
    }
    // Covers a post to any path, including those this function then leaves to the caller. A
    // missing Origin passes, since clients other than browsers need not send one.
    if (request.method == "POST") {
        if (const auto origin = request.header("origin");
            origin && !web::originIsOwn(*origin, local, boundPort())) {
            forbidden(socket);
            return true;
        }
    }

    if (page) {
        for (const web::Asset& asset : web::pageAssets()) {
            if (asset.path == path) {
                sendAsset(socket, request, asset);
                return true;
            }
        }
        HTTPResponse::json(socket, 404, {{"error", "Not found"}});
        return true;
    }
    if (ticket) {
        if (request.method != "POST") {
            HTTPResponse::json(socket, 405, {{"error", "Use POST"}});
        } else if (!store_->isValid(request.header("x-transfer-token"))) {
            HTTPResponse::json(socket, 401, {{"error", "Not paired with this Mac"}});
        } else if (const auto logical = logicalOf(request)) {
            // Reading the header without a test relies on isValid() having turned away a request
            // that lacks it. The ticket is tied to both the path and the phone's token.
            HTTPResponse::json(
                socket, 200,
                {{"ticket", tickets_->issue(*logical, *request.header("x-transfer-token"))}});
        } else {
            HTTPResponse::json(socket, 400, {{"error", "Bad path"}});
        }
        return true;
    }
    if (byTicket) {
        // An unusable path is not refused on its own here: it yields no holder and ends in the
        // same 401 as a bad ticket.
        const auto logical = logicalOf(request);
        if (request.method != "GET") {
            HTTPResponse::json(socket, 405, {{"error", "Use GET"}});
        } else if (const auto holder =
                       logical ? tickets_->admits(request.parameter("ticket").value, *logical)
                               : std::nullopt;
                   !holder || !store_->isValid(*holder)) {
            // Unknown, expired, for another path, or taken by a phone forgotten since.
            HTTPResponse::json(socket, 401,
                               {{"error",
                                 "This download link has expired. Go back and try "
                                 "again."}});
        } else {
            const std::string_view name = web::shownName(*logical);
            share::FileHead head{web::browserType(name), {}};
            web::addBrowserHeaders(head.extra, name);
            folder_->file(socket, request, peer,
                          store_->deviceOf(request.header("x-transfer-token")).value_or(""), head);
        }
        return true;
    }
    return false;
}

}  // namespace transfercore
