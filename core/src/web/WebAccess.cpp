/*
 * Routes the browser page's requests: its assets, tickets, thumbnails and the downloads that
 * tickets let through. The router returns true once it has answered and false to leave the request
 * to its caller. Checks run from broad to narrow: the Origin of a post, whether the page is on,
 * the Host, then the method and the token of the route. A download link carries no token, so the
 * ticket gives back the one that took it, and the store is asked again whether that token is still
 * valid.
 */
#include "web/WebAccess.hpp"

#include "share/Paths.hpp"
#include "share/SharedFolder.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "web/BrowserFile.hpp"
#include "web/OwnNames.hpp"
#include "web/PageAssets.hpp"
#include "web/ZipDownload.hpp"

namespace transfercore::web {

// The thumbnails keep a reference to the folder, so it must outlive this object. The port is a
// function, asked at each Origin check.
WebAccess::WebAccess(std::shared_ptr<TokenStore> store, const share::SharedFolder& folder,
                     std::function<std::uint16_t()> boundPort)
    : store_(std::move(store)),
      folder_(folder),
      boundPort_(std::move(boundPort)),
      thumbnails_(folder) {}

namespace {

void forbidden(int socket) {
    HTTPResponse::json(socket, 403, {{"error", "This address is not allowed"}});
}

void sendAsset(int socket, const HTTPRequest& request, const Asset& asset) {
    if (request.method != "GET" && request.method != "HEAD") {
        return HTTPResponse::json(socket, 405, {{"error", "Use GET"}});
    }
    // A versioned asset may be cached for 31536000 seconds, which is 365 days, because changed
    // contents get a new name; the others must be revalidated before each reuse.
    const HTTPResponse::Headers headers = {
        {"Content-Type", std::string(asset.type)},
        {"Content-Length", std::to_string(asset.body.size())},
        {"Cache-Control", asset.versioned ? "max-age=31536000, immutable" : "no-cache"},
        // Thumbnails are fetched with the token in a header and shown from blob: URLs.
        {"Content-Security-Policy", "default-src 'self'; img-src 'self' blob:"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
    };
    std::string message = HTTPResponse::head(200, headers);
    // HEAD gets the same headers, Content-Length of the full body included, and no body.
    if (request.method == "GET") message += asset.body;
    HTTPResponse::sendAll(socket, message);
}

// The phone's path as the ticket records it, or nothing when it is not a usable path.
std::optional<std::string> logicalOf(const HTTPRequest& request) {
    // Issuing and redeeming both read the path through here, so a ticket compares parsed paths and
    // not the spelling in the URL.
    const QueryParameter parameter = request.parameter("path");
    if (parameter.kind == QueryParameter::Kind::undecodable) return std::nullopt;
    const auto logical = paths::parseLogical(parameter.value);
    if (!logical) return std::nullopt;
    return logical->text;
}

}  // namespace

// Names the token behind a request, or "" when there is none. A token header wins over a ticket
// and is returned unchecked, so the caller must still ask the store. Looking up a ticket here
// counts as a use and renews it.
std::string WebAccess::phoneOf(const HTTPRequest& request) {
    if (auto token = request.header("x-transfer-token")) return std::move(*token);
    if (!on_.load() || (request.path != "/api/file" && request.path != "/api/zip")) return {};
    const QueryParameter ticket = request.parameter("ticket");
    if (!ticket.isPresent()) return {};
    const auto logical = logicalOf(request);
    if (!logical) return {};
    return tickets_.admits(ticket.value, *logical).value_or(std::string());
}

// True only when every sign agrees: the page is on, its own header is there, the token is valid,
// and Host and any Origin are ours. A page on another origin cannot add such a header without a
// CORS preflight.
bool WebAccess::fromPage(const HTTPRequest& request, int socket) const {
    if (!on_.load() || request.header(pageHeader) != pageHeaderValue) return false;
    if (!store_->isValid(request.header("x-transfer-token"))) return false;
    const std::string local = localAddressOf(socket);
    // A missing Host becomes "", which is never one of our names.
    if (!hostIsOwn(request.header("host").value_or(""), local)) return false;
    const auto origin = request.header("origin");
    // A missing Origin passes, since browsers leave it out of ordinary same-origin GETs.
    return !origin || originIsOwn(*origin, local, boundPort_());
}

bool WebAccess::serve(int socket, const HTTPRequest& request, const std::string& peer) {
    // A browser names the page a post comes from, and sends one also where the page cannot read
    // the answer (a "no-cors" post): with the page off as well, no page elsewhere may post to us,
    // whether to guess pairing codes or to send files. The phone app sends no Origin.
    if (request.method == "POST") {
        if (const auto origin = request.header("origin");
            origin && !originIsOwn(*origin, localAddressOf(socket), boundPort_())) {
            forbidden(socket);
            return true;
        }
    }
    // Everything below belongs to the page; the Origin check above has to stay ahead of this
    // return to hold while the page is off.
    if (!on_.load()) return false;
    const std::string& path = request.path;
    const bool page = path == "/" || path.starts_with("/web/");
    const bool ticket = path == "/api/ticket";
    const bool thumb = path == "/api/thumb";
    // A file request with a token header is not handled here even if it also carries a ticket: it
    // falls through to the final false.
    const bool byTicket = path == "/api/file" && request.parameter("ticket").isPresent() &&
                          !request.header("x-transfer-token");
    // Only the page asks for a folder as one archive, and only by ticket.
    const bool archive = path == "/api/zip";
    const std::string local = localAddressOf(socket);

    if (page || ticket || byTicket || archive || thumb) {
        // Checked before any route answers, so a foreign Host learns neither whether an asset
        // exists nor whether a token is valid.
        if (!hostIsOwn(request.header("host").value_or(""), local)) {
            forbidden(socket);
            return true;
        }
    }
    if (page) {
        for (const Asset& asset : pageAssets()) {
            // Paths are matched whole against the built-in list, so nothing in the request reaches
            // the file system; an unknown "/web/" name ends in the 404 below.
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
            // The dereference depends on isValid having refused a request without the header. The
            // ticket stores that token, which later decides whose download it is.
            HTTPResponse::json(
                socket, 200,
                {{"ticket", tickets_.issue(*logical, *request.header("x-transfer-token"))}});
        } else {
            HTTPResponse::json(socket, 400, {{"error", "Bad path"}});
        }
        return true;
    }
    if (thumb) {
        if (request.method != "GET") {
            // The token has to come in the header here; a ticket does not open thumbnails.
            HTTPResponse::json(socket, 405, {{"error", "Use GET"}});
        } else if (!store_->isValid(request.header("x-transfer-token"))) {
            HTTPResponse::json(socket, 401, {{"error", "Not paired with this Mac"}});
        } else {
            thumbnails_.serve(socket, request);
        }
        return true;
    }
    if (byTicket || archive) {
        const auto logical = logicalOf(request);
        const QueryParameter given = request.parameter("ticket");
        // The method is tested before the ticket is looked up, so a refused HEAD or POST does not
        // renew it.
        if (request.method != "GET") {
            HTTPResponse::json(socket, 405, {{"error", "Use GET"}});
        } else if (const auto holder = logical && given.isPresent()
                                           ? tickets_.admits(given.value, *logical)
                                           : std::nullopt;
                   !holder || !store_->isValid(*holder)) {
            // Unknown, expired, for another path, or taken by a phone forgotten since.
            HTTPResponse::json(socket, 401,
                               {{"error",
                                 "This download link has expired. Go back and try "
                                 "again."}});
        } else if (archive) {
            // The hold needs a name: as a discarded temporary it would end before the archive is
            // sent, and a long download could lose its ticket midway.
            const auto held = tickets_.holdWhileSent(given.value);
            sendZip(socket, request, folder_, peer, store_->deviceOf(*holder).value_or(""));
        } else {
            // This is a view into the logical path, which outlives its uses below.
            const std::string_view name = shownName(*logical);
            // The hold travels in the head, which lives until the file call returns, so the
            // ticket's lifetime counts from then.
            share::FileHead head{browserType(name), {}, tickets_.holdWhileSent(given.value)};
            addBrowserHeaders(head.extra, name);
            // The browser sends no token here: the phone is the one that took the ticket.
            folder_.file(socket, request, peer, store_->deviceOf(*holder).value_or(""), head);
        }
        return true;
    }
    return false;
}

}  // namespace transfercore::web
