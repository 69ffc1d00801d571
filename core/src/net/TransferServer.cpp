// Lifecycle of the server, the accept loop and the router. The endpoint bodies live in files of
// their own (pairing/Pairing.cpp, share/Reading.cpp, share/Download.cpp, upload/Upload.cpp).
#include "transfercore/TransferServer.hpp"

#include "config.h"
#include "net/Intake.hpp"
#include "net/WorkerPool.hpp"
#include "platform/Sockets.hpp"
#include "platform/Sys.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/UniqueFd.hpp"
#include "web/Tickets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>

namespace transfercore {

namespace {

// Deeper than one phone needs: a burst of connections beyond the backlog has its SYNs dropped,
// and each dropped one costs its client a retransmission a second later.
constexpr int listenBacklog = 511;
void setTimeouts(int fd, std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timeval value{};
    value.tv_sec = static_cast<decltype(value.tv_sec)>(seconds.count());
    value.tv_usec = static_cast<decltype(value.tv_usec)>(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count());
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Linux copies the listener's time-outs into every connection it accepts (found out at
// configure time), which spares two system calls per connection; a listener never blocks (the
// intake's is non-blocking), so they do nothing to it.
constexpr bool timeoutsInherited = PELLORIN_ACCEPT_INHERITS_TIMEOUTS;

// For the blocking transfers of a worker (the intake's own receives never wait).
void prepareConnection(int fd, std::chrono::milliseconds timeout) {
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    if (!timeoutsInherited) setTimeouts(fd, timeout);
}

void nameThisThread(const char* name) {
#if PELLORIN_HAVE_PTHREAD_SETNAME_SELF
    ::pthread_setname_np(name);
#else
    ::pthread_setname_np(::pthread_self(), name);
#endif
}

// Whether the peer sent, or declared, input that the answer left unread. Closing such a
// socket makes the kernel reset the connection, which destroys the answer still on its way.
bool inputLeftUnread(int fd, const HTTPRequest& request) {
    if (!request.leftover.empty() || request.contentLength().value_or(0) > 0) return true;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

// The connections of one server that a worker has, for waitUntilIdle(). Counted without the
// lock, which only a count reaching zero takes, to wake waiters.
struct ConnectionsInFlight {
    std::atomic<std::size_t> count = 0;
    Mutex mutex;
    std::condition_variable_any none;
};

namespace {

// Counts one connection as in flight for as long as it lives.
class InFlightTicket {
  public:
    explicit InFlightTicket(std::shared_ptr<ConnectionsInFlight> counter)
        : counter_(std::move(counter)) {
        counter_->count.fetch_add(1, std::memory_order_relaxed);
    }
    InFlightTicket(InFlightTicket&&) noexcept = default;
    InFlightTicket& operator=(InFlightTicket&&) = delete;
    ~InFlightTicket() {
        if (!counter_ || counter_->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        // Under the lock, so a waiter between its check and its wait cannot miss this.
        MutexLock hold(counter_->mutex);
        counter_->none.notify_all();
    }

  private:
    std::shared_ptr<ConnectionsInFlight> counter_;
};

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
      pausedUntil_(std::chrono::steady_clock::time_point::min()),
      inFlight_(std::make_shared<ConnectionsInFlight>()),
      tickets_(std::make_shared<web::Tickets>()) {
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
    // A file-size limit (ulimit -f, LimitFSIZE=) must fail the write of a piece, not end the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    raiseDescriptorLimit();

    UniqueFd listener = sockets::openStream();
    if (!listener) throw ServerError(ServerError::Socket{sys::errnoText(errno)});

    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (timeoutsInherited) setTimeouts(listener.get(), intakeOptions_.transferTimeout);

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

    const int listenerFd = listener.get();
    std::weak_ptr<TransferServer> weak = weak_from_this();
    Intake::Handoff handoff = [weak, inFlight = inFlight_](UniqueFd connection, std::uint32_t peer,
                                                           std::string head,
                                                           std::size_t headerEnd) {
        try {
            WorkerPool::shared().submit([weak, connection = std::move(connection), peer,
                                         head = std::move(head), headerEnd,
                                         ticket = InFlightTicket(inFlight)]() mutable {
                if (auto server = weak.lock()) {
                    server->serve(std::move(connection), peer, head, headerEnd);
                }
            });
        } catch (const std::bad_alloc&) {
            // The connection is closed unanswered; the intake goes on.
        }
    };
    // Set once the intake exists, before its loop (the only caller of this) starts.
    auto intakeOf = std::make_shared<std::weak_ptr<Intake>>();
    Intake::FirstLook firstLook = [weak, inFlight = inFlight_, intakeOf](
                                      UniqueFd connection, std::uint32_t peer,
                                      Intake::Clock::time_point accepted) {
        std::shared_ptr<Intake> intake = intakeOf->lock();
        auto look = [weak, inFlight, intake, connection = std::move(connection), peer,
                     accepted]() mutable {
            std::string head;
            std::size_t headerEnd = 0;
            if (!intake->look(connection, peer, accepted, head, headerEnd)) return;
            InFlightTicket ticket(inFlight);
            if (auto server = weak.lock()) {
                server->serve(std::move(connection), peer, head, headerEnd);
            }
        };
        Task task;
        try {
            task = Task(std::move(look));
        } catch (const std::bad_alloc&) {
            // Looked at here instead (the task was never made), so the look still happens.
            return look();
        }
        WorkerPool::shared().submit(std::move(task));
    };
    const Intake::Options options{intakeOptions_.headDeadline, intakeOptions_.pendingPerPeer,
                                  intakeOptions_.pendingGrace, intakeOptions_.pendingLimit,
                                  intakeOptions_.usePoll};
    std::shared_ptr<Intake> intake =
        Intake::create(std::move(listener), options, std::move(handoff), std::move(firstLook));
    if (!intake) throw ServerError(ServerError::Socket{sys::errnoText(errno)});
    *intakeOf = intake;
    intake_ = intake;

    {
        MutexLock hold(lock_);
        listener_ = listenerFd;
        running_ = true;
        boundPort_ = boundPort;
    }

    removeStaleUploads();

    // The intake owns the listening socket and closes it when told to stop. The thread keeps
    // the server alive until the loop returns, after every connection it took has ended.
    acceptThread_ = std::thread([weak, intake] {
        nameThisThread("pellorin-accept");
        auto server = weak.lock();
        if (!server) return intake->abandon();
        std::shared_ptr<ConnectionsInFlight> inFlight = server->inFlight_;
        intake->run([&inFlight] { return inFlight->count.load() > 0; });
    });
}

void TransferServer::stop() {
    {
        MutexLock hold(lock_);
        listener_ = -1;
        running_ = false;
    }
    // The loop never calls stop(); were it to, it could not wait for itself.
    if (intake_ && acceptThread_.get_id() != std::this_thread::get_id()) intake_->stop();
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

void TransferServer::serve(UniqueFd connection, std::uint32_t peer, std::string_view head,
                           std::size_t headerEnd) {
    const auto parsed = HTTPRequest::parse(head.substr(0, headerEnd), head.substr(headerEnd + 4));
    // A request line of fewer than two words gets no answer.
    if (!parsed) return;
    const HTTPRequest& request = *parsed;
    prepareConnection(connection.get(), intakeOptions_.transferTimeout);
    in_addr address{};
    address.s_addr = peer;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    handle(connection.get(), request, text);
    if (inputLeftUnread(connection.get(), request)) intake_->linger(connection);
}

void TransferServer::setIntakeOptions(const IntakeOptions& options) {
    intakeOptions_ = options;
}

void TransferServer::info(int socket) const {
    const auto sameFolder = [](const std::optional<std::filesystem::path>& a,
                               const std::optional<std::filesystem::path>& b) {
        return a.has_value() == b.has_value() && (!a || a->native() == b->native());
    };
    std::shared_ptr<const InfoAnswer> answer;
    std::optional<std::filesystem::path> inbox;
    {
        MutexLock hold(lock_);
        if (infoAnswer_ && sameFolder(infoAnswer_->inbox, inbox_)) {
            answer = infoAnswer_;
        } else {
            inbox = inbox_;
        }
    }
    if (!answer) {
        std::string body = HTTPResponse::serialize(
            {{"app", "Pellorin"},
             {"protocol", protocolVersion},
             {"name", macName_},
             {"root", sys::lastComponent(root_)},
             {"uploads", inbox.has_value()},
             {"uploadFolder", inbox ? sys::lastComponent(*inbox) : std::string()}});
        answer = std::make_shared<const InfoAnswer>(InfoAnswer{std::move(inbox), std::move(body)});
        MutexLock hold(lock_);
        infoAnswer_ = answer;
    }
    HTTPResponse::jsonText(socket, 200, answer->body);
}

void TransferServer::handle(int socket, const HTTPRequest& request, const std::string& peer) {
    const std::string& path = request.path;

    if (webPage_.load() && serveWeb(socket, request, peer)) return;
    if (path == "/api/info") return info(socket);
    if (path == "/api/upload") return upload(socket, request, peer);
    if (path == "/api/pair") {
        if (request.method != "POST") {
            return HTTPResponse::json(socket, 405, {{"error", "Use POST"}});
        }
        return pair(socket, request, peer);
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
    if (request.method != "GET") return HTTPResponse::json(socket, 405, {{"error", "Use GET"}});
    if (!store_->isValid(request.header("x-transfer-token"))) {
        return HTTPResponse::json(socket, 401, {{"error", "Not paired with this Mac"}});
    }
    serveReading(socket, request, endpoint, peer);
}

}  // namespace transfercore
