// Starting and stopping a server: the listening socket, the intake and its thread, and how
// each connection it hands over reaches a worker.
#include "config.h"
#include "net/ConnectionsInFlight.hpp"
#include "net/Intake.hpp"
#include "net/SocketTimeouts.hpp"
#include "net/WorkerPool.hpp"
#include "platform/DescriptorLimit.hpp"
#include "platform/Sockets.hpp"
#include "platform/Sys.hpp"
#include "transfercore/TransferServer.hpp"
#include "transfercore/UniqueFd.hpp"
#include "upload/Uploads.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

namespace transfercore {

namespace {

// Deeper than one phone needs: a burst of connections beyond the backlog has its SYNs dropped,
// and each dropped one costs its client a retransmission a second later.
constexpr int listenBacklog = 511;
void nameThisThread(const char* name) {
#if PELLORIN_HAVE_PTHREAD_SETNAME_SELF
    ::pthread_setname_np(name);
#else
    ::pthread_setname_np(::pthread_self(), name);
#endif
}

// A listening socket on every IPv4 address and the port it is bound to. Throws ServerError.
std::pair<UniqueFd, std::uint16_t> openListener(std::uint16_t port,
                                                std::chrono::milliseconds transferTimeout) {
    UniqueFd listener = sockets::openStream();
    if (!listener) throw ServerError(ServerError::Socket{sys::errnoText(errno)});

    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockets::prepareListener(listener.get());
    if (timeoutsInherited) setTimeouts(listener.get(), transferTimeout);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (error == EADDRINUSE) throw ServerError(ServerError::PortInUse{port});
        throw ServerError(ServerError::Socket{sys::errnoText(error)});
    }
    if (::listen(listener.get(), listenBacklog) != 0) {
        throw ServerError(ServerError::Socket{sys::errnoText(errno)});
    }

    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    std::uint16_t boundPort = port;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        boundPort = ntohs(bound.sin_port);
    }

    return {std::move(listener), boundPort};
}

}  // namespace

// Kept in one piece (about 90 lines): the two hand-offs are lambdas over the server's private
// serve(), and the order here (listener, intake, state, thread) is what stop() relies on.
void TransferServer::start() {
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f, LimitFSIZE=) must fail the write of a piece, not end the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    sys::raiseDescriptorLimit();

    auto [listener, boundPort] = openListener(port_, intakeOptions_.transferTimeout);
    const int listenerFd = listener.get();
    std::weak_ptr<TransferServer> weak = weak_from_this();
    Intake::Handoff handoff = [weak, inFlight = inFlight_](UniqueFd connection, std::uint32_t peer,
                                                           std::string head,
                                                           std::size_t headerEnd) {
        try {
            WorkerPool::shared().submit([weak, connection = std::move(connection), peer,
                                         head = std::move(head), headerEnd,
                                         ticket = RequestInFlight(inFlight)]() mutable {
                if (auto server = weak.lock()) {
                    server->serve(std::move(connection), peer, head, headerEnd);
                }
            });
        } catch (const std::bad_alloc&) {
            // The connection is closed unanswered; the intake goes on.
        }
    };
    Intake::FirstRead firstRead = [weak, inFlight = inFlight_](Intake::FreshConnection fresh) {
        auto readFirst = [weak, inFlight, fresh = std::move(fresh)]() mutable {
            std::string head;
            std::size_t headerEnd = 0;
            if (!fresh.readArrived(head, headerEnd)) return;
            RequestInFlight ticket(inFlight);
            if (auto server = weak.lock()) {
                server->serve(std::move(fresh.connection()), fresh.peer(), head, headerEnd);
            }
        };
        Task task;
        try {
            task = Task(std::move(readFirst));
        } catch (const std::bad_alloc&) {
            // Read here instead (the task was never made, `readFirst` is whole), so the read
            // still happens.
            return readFirst();
        }
        try {
            WorkerPool::shared().submit(std::move(task));
        } catch (const std::bad_alloc&) {
            // Dropped unread: the connection is closed and no longer counts as at a worker.
        }
    };
    const Intake::Options options{intakeOptions_.headDeadline, intakeOptions_.pendingPerPeer,
                                  intakeOptions_.pendingGrace, intakeOptions_.pendingLimit,
                                  intakeOptions_.pendingBytes, intakeOptions_.usePoll};
    std::shared_ptr<Intake> intake =
        Intake::create(std::move(listener), options, std::move(handoff), std::move(firstRead));
    if (!intake) throw ServerError(ServerError::Socket{sys::errnoText(errno)});
    intake_ = intake;

    {
        MutexLock hold(lock_);
        listener_ = listenerFd;
        running_ = true;
        boundPort_ = boundPort;
    }

    uploads_->removeStale();

    // The intake owns the listening socket and closes it when told to stop. The thread keeps
    // the server alive until the loop returns, after every connection it took has ended.
    try {
        acceptThread_ = std::thread([weak, intake] {
            nameThisThread("pellorin-accept");
            auto server = weak.lock();
            if (!server) return intake->abandon();
            std::shared_ptr<ConnectionsInFlight> inFlight = server->inFlight_;
            intake->run([&inFlight] { return inFlight->count.load() > 0; });
        });
    } catch (const std::system_error& error) {
        // Unstarted again: the listener closes with the intake that never ran.
        intake->abandon();
        intake_.reset();
        {
            MutexLock hold(lock_);
            listener_ = -1;
            running_ = false;
            boundPort_ = 0;
        }
        throw ServerError(ServerError::Socket{sys::errnoText(error.code().value())});
    }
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

}  // namespace transfercore
