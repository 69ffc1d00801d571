// Lifecycle of the server, the accept loop and the router. The endpoint bodies live in files of
// their own (pairing/Pairing.cpp, share/Reading.cpp, share/Download.cpp, upload/Upload.cpp).
#include "transfercore/TransferServer.hpp"

#include "net/WorkerPool.hpp"
#include "platform/Sys.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/UniqueFd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace transfercore {

namespace {

// Deeper than one phone needs: a burst of connections beyond the backlog has its SYNs dropped,
// and each dropped one costs its client a retransmission a second later.
constexpr int listenBacklog = 128;
constexpr timeval connectionTimeout = {60, 0};

// accept(), with the new descriptor closed on exec.
int acceptConnection(int listener, sockaddr_in& address) {
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
#if defined(__linux__)
    return ::accept4(listener, generic, &length, SOCK_CLOEXEC);
#else
    const int fd = ::accept(listener, generic, &length);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

void prepareConnection(int fd) {
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &connectionTimeout, sizeof connectionTimeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectionTimeout, sizeof connectionTimeout);
}

void nameThisThread(const char* name) {
#if defined(__APPLE__)
    ::pthread_setname_np(name);
#else
    ::pthread_setname_np(::pthread_self(), name);
#endif
}

// Errors of accept() that say nothing about the listener: try again at once.
bool isTransientAcceptError(int error) {
    return error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EPROTO;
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
      fixedCode_(pairingCode.has_value()),
      code_(pairingCode ? std::move(*pairingCode) : newCode()),
      pausedUntil_(std::chrono::steady_clock::time_point::min()) {
    if (uploadFolder) inbox_ = sys::standardized(*uploadFolder);
}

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

void TransferServer::start() {
    std::signal(SIGPIPE, SIG_IGN);

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) throw ServerError(ServerError::Socket{sys::errnoText(errno)});

    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port_);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (error == EADDRINUSE) throw ServerError(ServerError::PortInUse{port_});
        throw ServerError(ServerError::Socket{sys::errnoText(error)});
    }
    if (::listen(listener.get(), listenBacklog) != 0) {
        throw ServerError(ServerError::Socket{sys::errnoText(errno)});
    }

    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    std::uint16_t boundPort = port_;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        boundPort = ntohs(bound.sin_port);
    }

    {
        MutexLock hold(lock_);
        listener_ = listener.get();
        running_ = true;
        boundPort_ = boundPort;
    }

    removeStaleUploads();

    // The accept thread owns the listening socket and closes it when its loop ends, so the
    // descriptor number cannot be reused under a loop that is still running.
    std::weak_ptr<TransferServer> weak = weak_from_this();
    acceptThread_ = std::thread([weak, fd = listener.release()] {
        UniqueFd owned(fd);
        nameThisThread("pellorin-accept");
        if (auto server = weak.lock()) server->acceptLoop(owned.get());
    });
}

void TransferServer::stop() {
    int listener;
    {
        MutexLock hold(lock_);
        listener = std::exchange(listener_, -1);
        running_ = false;
    }
    // shutdown() wakes the accept() that the loop is blocked in; the loop then closes it.
    if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
    if (acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id()) {
        acceptThread_.join();
    }
}

bool TransferServer::isRunning() const {
    MutexLock hold(lock_);
    return running_;
}

bool TransferServer::waitUntilIdle(std::chrono::milliseconds limit) {
    std::unique_lock hold(flightLock_);
    return flightEnded_.wait_for(hold, limit,
                                 [this]() NO_THREAD_SAFETY_ANALYSIS { return inFlight_ == 0; });
}

std::uint16_t TransferServer::boundPort() const {
    MutexLock hold(lock_);
    return boundPort_;
}

void TransferServer::setOnEvent(EventHandler handler) {
    auto shared = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
    MutexLock hold(eventLock_);
    onEvent_ = std::move(shared);
}

TransferServer::EventHandler TransferServer::onEvent() const {
    MutexLock hold(eventLock_);
    return onEvent_ ? *onEvent_ : EventHandler();
}

void TransferServer::raise(const ServerEvent& event) const {
    std::shared_ptr<const EventHandler> handler;
    {
        MutexLock hold(eventLock_);
        handler = onEvent_;
    }
    if (handler) (*handler)(event);
}

void TransferServer::acceptLoop(int listener) {
    std::weak_ptr<TransferServer> weak = weak_from_this();
    while (isRunning()) {
        sockaddr_in address{};
        const int fd = acceptConnection(listener, address);
        if (fd < 0) {
            const int error = errno;
            if (isTransientAcceptError(error)) continue;
            if (!isRunning()) return;
            // Out of descriptors or similar: wait for some to be given back.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        UniqueFd connection(fd);
        char peer[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, peer, sizeof peer);
        try {
            WorkerPool::shared().submit(
                [weak, fd = connection.release(), peer = std::string(peer)] {
                    UniqueFd owned(fd);
                    // Options are set here rather than on the accept thread, which keeps that
                    // thread's work per connection to the accept itself.
                    prepareConnection(fd);
                    if (auto server = weak.lock()) {
                        {
                            MutexLock hold(server->flightLock_);
                            ++server->inFlight_;
                        }
                        server->handle(owned.get(), peer);
                        owned.reset();
                        MutexLock hold(server->flightLock_);
                        if (--server->inFlight_ == 0) server->flightEnded_.notify_all();
                    }
                });
        } catch (const std::bad_alloc&) {
            // The connection is closed unanswered; the loop goes on.
        }
    }
}

void TransferServer::info(int socket) const {
    std::optional<std::filesystem::path> inbox;
    {
        MutexLock hold(lock_);
        inbox = inbox_;
    }
    HTTPResponse::json(socket, 200,
                       {{"app", "Pellorin"},
                        {"protocol", protocolVersion},
                        {"name", macName_},
                        {"root", sys::lastComponent(root_)},
                        {"uploads", inbox.has_value()},
                        {"uploadFolder", inbox ? sys::lastComponent(*inbox) : std::string()}});
}

void TransferServer::handle(int socket, const std::string& peer) {
    const std::optional<HTTPRequest> request = HTTPRequest::read(socket);
    if (!request) return;
    const std::string& path = request->path;

    if (path == "/api/info") return info(socket);
    if (path == "/api/upload") return upload(socket, *request, peer);
    if (path == "/api/pair") {
        if (request->method != "POST") {
            return HTTPResponse::json(socket, 405, {{"error", "Use POST"}});
        }
        return pair(socket, *request, peer);
    }

    Reading endpoint;
    if (path == "/api/list") {
        endpoint = Reading::list;
    } else if (path == "/api/tree") {
        endpoint = Reading::tree;
    } else if (path == "/api/file") {
        endpoint = Reading::file;
    } else {
        return HTTPResponse::json(socket, 404, {{"error", "Not found"}});
    }
    if (request->method != "GET") return HTTPResponse::json(socket, 405, {{"error", "Use GET"}});
    if (!store_->isValid(request->header("x-transfer-token"))) {
        return HTTPResponse::json(socket, 401, {{"error", "Not paired with this Mac"}});
    }
    serveReading(socket, *request, endpoint, peer);
}

}  // namespace transfercore
