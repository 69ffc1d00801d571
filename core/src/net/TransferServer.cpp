// The server's construction, accessors, events and router; start() and stop() are
// net/StartStop.cpp. The endpoint bodies live in files of
// their own (pairing/Pairing.cpp, share/Reading.cpp, share/Download.cpp, upload/Upload.cpp).
#include "transfercore/TransferServer.hpp"

#include "http/KeepAlive.hpp"
#include "net/ConnectionsInFlight.hpp"
#include "net/Intake.hpp"
#include "net/SocketTimeouts.hpp"
#include "net/WorkerPool.hpp"
#include "net/WorkerShares.hpp"
#include "pairing/Pairing.hpp"
#include "platform/DescriptorLimit.hpp"
#include "platform/Events.hpp"
#include "platform/LocalAddresses.hpp"
#include "platform/Sys.hpp"
#include "platform/Text.hpp"
#include "share/SharedFolder.hpp"
#include "share/UnfinishedDownload.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/UniqueFd.hpp"
#include "upload/UploadNames.hpp"
#include "upload/Uploads.hpp"
#include "web/WebAccess.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>

namespace transfercore {

static_assert(TransferServer::progressInterval == progress::interval);

namespace {

// For the blocking transfers of a worker (the intake's own receives never wait).
void prepareConnection(int fd, std::chrono::milliseconds timeout) {
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    if (!timeoutsInherited) setTimeouts(fd, timeout);
}

// Whether the peer sent, or declared, input that the answer left unread. Closing such a
// socket makes the kernel reset the connection, which destroys the answer still on its way.
bool inputLeftUnread(int fd, const HTTPRequest& request) {
    if (!request.leftover.empty() || request.contentLength().value_or(0) > 0) return true;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Whether the request's sender asked for its connection to end: HTTP/1.0 (we do not speak its
// keep-alive), or "close" among the Connection header's options.
bool asksToClose(const HTTPRequest& request) {
    if (request.version != "HTTP/1.1") return true;
    const std::string options = text::asciiLower(request.header("connection").value_or(""));
    for (std::size_t from = 0; from <= options.size();) {
        const std::size_t comma = std::min(options.find(',', from), options.size());
        if (text::trimSpaces(std::string_view(options).substr(from, comma - from)) == "close") {
            return true;
        }
        from = comma + 1;
    }
    return false;
}

// Whether the answer to `request` may leave its connection open, as far as the request itself
// says: its sender does not ask to close, every byte of it is accounted for by its length, its
// answer is what the client reads to find the next one (not so for HEAD: the endpoints' answers
// carry their bodies whatever the method), and it is not a download, whose sending loop is its
// own and ends a connection as it always did.
bool framedForReuse(const HTTPRequest& request) {
    if (asksToClose(request) || request.method == "HEAD") return false;
    if (request.path == "/api/file" || request.path == "/api/zip") return false;
    if (request.headers.contains("transfer-encoding")) return false;
    const auto length = request.contentLength();
    return !request.headers.contains("content-length") || (length && *length >= 0);
}

// The bytes of the next request that came behind `request`'s body.
std::string pipelinedAfter(const HTTPRequest& request) {
    const auto length = static_cast<std::size_t>(request.contentLength().value_or(0));
    return length < request.leftover.size() ? request.leftover.substr(length) : std::string();
}

}  // namespace

std::shared_ptr<TransferServer> TransferServer::create(
    const std::filesystem::path& root, std::uint16_t port, std::shared_ptr<TokenStore> store,
    std::optional<std::string> pairingCode, std::optional<std::filesystem::path> uploadFolder) {
    if (!sys::isFolder(root)) throw ServerError(ServerError::NotAFolder{root.string()});
    return std::make_shared<TransferServer>(Passkey{}, root, port, std::move(store),
                                            std::move(pairingCode), std::move(uploadFolder));
}

namespace {
std::filesystem::path resolvedRoot(const std::filesystem::path& root) {
    const std::filesystem::path standard = sys::standardized(root);
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(standard, error);
    return error ? standard : resolved;
}
}  // namespace

TransferServer::TransferServer(Passkey, const std::filesystem::path& root, std::uint16_t port,
                               std::shared_ptr<TokenStore> store,
                               std::optional<std::string> pairingCode,
                               std::optional<std::filesystem::path> uploadFolder)
    : root_(resolvedRoot(root)),
      rootPath_(root_.string()),
      port_(port),
      store_(std::move(store)),
      macName_(sys::computerName()),
      events_(std::make_unique<Events>()),
      pairing_(std::make_unique<pairing::Pairing>(store_, *events_, std::move(pairingCode))),
      folder_(std::make_unique<share::SharedFolder>(rootPath_, *events_)),
      uploads_(std::make_unique<upload::Uploads>(
          store_, *events_,
          uploadFolder ? std::optional(sys::standardized(*uploadFolder)) : std::nullopt)),
      inFlight_(std::make_shared<ConnectionsInFlight>()),
      web_(std::make_unique<web::WebAccess>(store_, *folder_, [this] { return boundPort(); })) {}

TransferServer::~TransferServer() {
    // stop() joins the accept thread; a server dropped while still running is kept alive by
    // that thread, so this only runs once the loop has returned.
    if (acceptThread_.joinable()) {
        if (acceptThread_.get_id() == std::this_thread::get_id()) {
            acceptThread_.detach();
        } else {
            acceptThread_.join();
        }
    }
}

bool TransferServer::waitUntilIdle(std::chrono::milliseconds limit) const {
    std::unique_lock<Mutex> hold(inFlight_->mutex);
    return inFlight_->none.wait_for(hold, limit, [this] { return inFlight_->count.load() == 0; });
}

bool TransferServer::isRunning() const {
    MutexLock hold(lock_);
    return running_;
}

std::uint16_t TransferServer::boundPort() const {
    MutexLock hold(lock_);
    return boundPort_;
}

std::string TransferServer::newCode() {
    return pairing::Pairing::drawCode();
}

std::string TransferServer::pairingCode() const {
    return pairing_->code();
}

void TransferServer::newPairingCode() {
    pairing_->renew();
}

std::optional<std::chrono::steady_clock::time_point> TransferServer::pairingPausedUntil() const {
    return pairing_->pausedUntil();
}

std::vector<LocalAddress> TransferServer::localAddresses() {
    return sys::localAddresses();
}

std::optional<std::filesystem::path> TransferServer::uploadFolder() const {
    return uploads_->folder();
}

void TransferServer::setUploadFolder(std::optional<std::filesystem::path> folder) {
    uploads_->setFolder(std::move(folder));
}

std::filesystem::path TransferServer::defaultUploadFolder(const std::filesystem::path& folder) {
    return upload::defaultFolder(folder);
}

std::string TransferServer::safeUploadName(std::string_view name) {
    return uploadnames::safeUploadName(name);
}

void TransferServer::setWebPage(bool on) {
    web_->setOn(on);
}

bool TransferServer::webPage() const {
    return web_->on();
}

void TransferServer::setTicketLifetime(std::chrono::milliseconds lifetime) {
    web_->setTicketLifetime(lifetime);
}

void TransferServer::setIdleUploadShare(std::chrono::milliseconds idle) {
    uploads_->setIdleShare(idle);
}

void TransferServer::setThumbnailer(std::filesystem::path helper) {
    web_->thumbnails().setHelper(std::move(helper));
}

void TransferServer::setThumbnailStore(std::filesystem::path store) {
    web_->thumbnails().setStore(std::move(store));
}

void TransferServer::setOnEvent(EventHandler handler) {
    events_->setHandler(std::move(handler));
}

TransferServer::EventHandler TransferServer::onEvent() const {
    return events_->handler();
}

void TransferServer::setProgressClock(ProgressClock clock) {
    events_->setClock(std::move(clock));
}

void TransferServer::serve(UniqueFd connection, std::uint32_t peer, std::string head,
                           std::size_t headerEnd, std::uint32_t served, bool hasShare,
                           HandedOver* deciding) {
    const std::string_view whole = head;
    const auto parsed = HTTPRequest::parse(whole.substr(0, headerEnd), whole.substr(headerEnd + 4));
    // A request line of fewer than two words gets no answer.
    if (!parsed) return;
    const HTTPRequest& request = *parsed;
    const std::string phone = hasShare ? std::string() : web_->phoneOf(request);
    const std::optional<WorkerShare> place =
        hasShare ? std::nullopt : intake_->shares().take(phone, peer);
    if (deciding != nullptr) deciding->release();
    if (!hasShare && !place) {
        WorkerShares::Waiting waiting{std::move(connection),      peer,  std::move(head), headerEnd,
                                      RequestInFlight(inFlight_), served};
        if (intake_->shares().park(waiting, phone, peer)) return;
        connection = std::move(waiting.connection);
        prepareConnection(connection.get(), intakeOptions_.transferTimeout);
        Intake::answerBusy(connection.get());
        intake_->linger(connection);
        return;
    }
    prepareConnection(connection.get(), intakeOptions_.transferTimeout);
    if (const auto fault = request.framingFault()) {
        HTTPResponse::json(connection.get(), 400, {{"error", *fault}});
        intake_->linger(connection);
        return;
    }
    in_addr address{};
    address.s_addr = peer;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    // Only our own page is offered a connection that stays open (web::WebAccess::fromPage says
    // why no other page can ask for it); the phone app's exchange is one request per
    // connection, as it always was.
    const bool offered = served + 1 < intakeOptions_.keepAliveRequests && framedForReuse(request) &&
                         web_->fromPage(request, connection.get());
    if (offered && served == 0) {
        // Small answers and heads follow one another on the one connection: none may wait for
        // the acknowledgement of the one before.
        const int on = 1;
        ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    const keepalive::Answer answer(offered, intakeOptions_.keepAliveIdle,
                                   request.contentLength().value_or(0));
    handle(connection.get(), request, text);
    // A download waiting for room holds no worker, and no share of them: it is held by the
    // intake and counted in its bounds on connections.
    if (auto rest = share::takeUnfinished()) {
        const bool declared = !request.leftover.empty() || request.contentLength().value_or(0) > 0;
        intake_->awaitRoom(connection, rest, declared, RequestInFlight(inFlight_));
        return;
    }
    if (answer.kept() &&
        intake_->keepAlive(connection, peer, pipelinedAfter(request), served + 1)) {
        return;
    }
    if (inputLeftUnread(connection.get(), request)) intake_->linger(connection);
}

void TransferServer::setIntakeOptions(const IntakeOptions& options) {
    intakeOptions_ = options;
}

void TransferServer::setAnswerBudget(const AnswerBudget& sizes) {
    folder_->setBudget({sizes.process, sizes.perPhone, sizes.perAddress});
}

void TransferServer::info(int socket) const {
    const std::uint64_t current = uploads_->folderVersion();
    std::shared_ptr<const InfoAnswer> answer;
    {
        MutexLock hold(lock_);
        if (infoAnswer_ && infoAnswer_->folderVersion == current) answer = infoAnswer_;
    }
    if (!answer) {
        std::uint64_t version = 0;
        const std::optional<std::filesystem::path> inbox = uploads_->folder(version);
        std::string body = HTTPResponse::serialize(
            {{"app", "Pellorin"},
             {"protocol", protocolVersion},
             {"name", macName_},
             {"root", sys::lastComponent(root_)},
             {"uploads", inbox.has_value()},
             {"uploadFolder", inbox ? sys::lastComponent(*inbox) : std::string()}});
        answer = std::make_shared<const InfoAnswer>(InfoAnswer{version, std::move(body)});
        MutexLock hold(lock_);
        infoAnswer_ = answer;
    }
    HTTPResponse::jsonText(socket, 200, answer->body);
}

void TransferServer::handle(int socket, const HTTPRequest& request, const std::string& peer) {
    if (web_->serve(socket, request, peer)) return;

    // Which endpoint does what. A method rule is checked before the token rule; `any` leaves
    // the method to the handler (an upload answers each method itself).
    enum class Method { any, get, post };
    enum class Token { none, paired };
    using Handler = void (*)(TransferServer&, int, const HTTPRequest&, const std::string&);
    struct Route {
        std::string_view path;
        Method method;
        Token token;
        Handler handler;
    };
    static constexpr Route routes[] = {
        {"/api/info", Method::any, Token::none,
         [](TransferServer& s, int socket, const HTTPRequest&, const std::string&) {
             s.info(socket);
         }},
        {"/api/upload", Method::any, Token::none,
         [](TransferServer& s, int socket, const HTTPRequest& request, const std::string& peer) {
             s.uploads_->serve(socket, request, peer);
         }},
        {"/api/pair", Method::post, Token::none,
         [](TransferServer& s, int socket, const HTTPRequest& request, const std::string& peer) {
             s.pairing_->pair(socket, request, peer);
         }},
        {"/api/list", Method::get, Token::paired,
         [](TransferServer& s, int socket, const HTTPRequest& request, const std::string& peer) {
             s.folder_->list(socket, request, peer);
         }},
        {"/api/tree", Method::get, Token::paired,
         [](TransferServer& s, int socket, const HTTPRequest& request, const std::string& peer) {
             s.folder_->tree(socket, request, peer);
         }},
        {"/api/file", Method::get, Token::paired,
         [](TransferServer& s, int socket, const HTTPRequest& request, const std::string& peer) {
             static const share::FileHead plain;
             s.folder_->file(socket, request, peer,
                             s.store_->deviceOf(request.header("x-transfer-token")).value_or(""),
                             plain);
         }},
    };

    const auto route = std::find_if(std::begin(routes), std::end(routes),
                                    [&](const Route& r) { return r.path == request.path; });
    if (route == std::end(routes)) {
        return HTTPResponse::json(socket, 404, {{"error", "Not found"}});
    }
    if (route->method == Method::get && request.method != "GET") {
        return HTTPResponse::json(socket, 405, {{"error", "Use GET"}});
    }
    if (route->method == Method::post && request.method != "POST") {
        return HTTPResponse::json(socket, 405, {{"error", "Use POST"}});
    }
    if (route->token == Token::paired && !store_->isValid(request.header("x-transfer-token"))) {
        return HTTPResponse::json(socket, 401, {{"error", "Not paired with this Mac"}});
    }
    route->handler(*this, socket, request, peer);
}

}  // namespace transfercore
