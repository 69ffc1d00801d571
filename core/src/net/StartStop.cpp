// Starting and stopping a server: the listening socket, the intake and its thread, and how
// each connection it hands over reaches a worker.
#include "config.h"
#include "net/ConnectionsInFlight.hpp"
#include "net/Intake.hpp"
#include "net/SocketTimeouts.hpp"
#include "net/WorkerPool.hpp"
#include "net/WorkerShares.hpp"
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

// Kept in one piece (about 140 lines): the four hand-offs are lambdas over the server's private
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
    // Serves one request on this worker, then each waiting one that its end lets through here.
    // `held`: the share the first one took while it waited.
    const auto serveAndRelay = [](TransferServer& server, UniqueFd connection, std::uint32_t peer,
                                  std::string head, std::size_t headerEnd, std::uint32_t served,
                                  std::optional<WorkerShare> held, HandedOver* deciding = nullptr) {
        WorkerShares::Relay relay;
        server.serve(std::move(connection), peer, std::move(head), headerEnd, served,
                     held.has_value(), deciding);
        held.reset();
        while (std::optional<WorkerShares::Admitted> next = relay.take()) {
            WorkerShares::Waiting& waiting = next->waiting;
            server.serve(std::move(waiting.connection), waiting.peer, std::move(waiting.head),
                         waiting.headerEnd, waiting.served, true);
        }
    };
    Intake::Handoff handoff = [weak, inFlight = inFlight_, serveAndRelay](
                                  UniqueFd connection, std::uint32_t peer, std::string head,
                                  std::size_t headerEnd, std::uint32_t served,
                                  HandedOver deciding) {
        try {
            WorkerPool::shared().submit([weak, serveAndRelay, connection = std::move(connection),
                                         peer, head = std::move(head), headerEnd, served,
                                         deciding = std::move(deciding),
                                         ticket = RequestInFlight(inFlight)]() mutable {
                if (auto server = weak.lock()) {
                    serveAndRelay(*server, std::move(connection), peer, std::move(head), headerEnd,
                                  served, std::nullopt, &deciding);
                }
            });
        } catch (const std::bad_alloc&) {
            // The connection is closed unanswered; the intake goes on.
        }
    };
    Intake::FirstRead firstRead = [weak, inFlight = inFlight_,
                                   serveAndRelay](Intake::FreshConnection fresh) {
        auto readFirst = [weak, inFlight, serveAndRelay, fresh = std::move(fresh)]() mutable {
            std::string head;
            std::size_t headerEnd = 0;
            if (!fresh.readArrived(head, headerEnd)) return;
            RequestInFlight ticket(inFlight);
            if (auto server = weak.lock()) {
                serveAndRelay(*server, std::move(fresh.connection()), fresh.peer(), std::move(head),
                              headerEnd, 0, std::nullopt);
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
    WorkerShares::Admit admit = [weak, inFlight = inFlight_, serveAndRelay](
                                    WorkerShare share, WorkerShares::Waiting waiting) {
        try {
            WorkerPool::shared().submit([weak, serveAndRelay, share = std::move(share),
                                         waiting = std::move(waiting),
                                         ticket = RequestInFlight(inFlight)]() mutable {
                if (auto server = weak.lock()) {
                    serveAndRelay(*server, std::move(waiting.connection), waiting.peer,
                                  std::move(waiting.head), waiting.headerEnd, waiting.served,
                                  std::move(share));
                }
            });
        } catch (const std::bad_alloc&) {
            // The connection is closed unanswered and its share given back.
        }
    };
    // A download whose socket has room again goes on where it stopped; one that had none
    // within its time-out ends there.
    Intake::Resume resume = [weak](Intake::Unfinished unfinished) {
        try {
            WorkerPool::shared().submit([weak, unfinished = std::move(unfinished)]() mutable {
                const auto server = weak.lock();
                if (!server || !unfinished.inFlight()) return;
                UniqueFd& connection = unfinished.connection();
                if (!unfinished.rest()->resume(connection.get(), unfinished.timedOut())) {
                    unfinished.intake().awaitRoom(connection, unfinished.rest(),
                                                  unfinished.inputDeclared(),
                                                  std::move(*unfinished.inFlight()));
                    return;
                }
                char byte;
                if (unfinished.inputDeclared() ||
                    ::recv(connection.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
                    unfinished.intake().linger(connection);
                }
            });
        } catch (const std::bad_alloc&) {
            // Dropped: the connection is closed and the download raises no more events.
        }
    };
    const Intake::Options options{
        intakeOptions_.headDeadline,  intakeOptions_.pendingPerPeer, intakeOptions_.pendingGrace,
        intakeOptions_.pendingLimit,  intakeOptions_.pendingBytes,   intakeOptions_.usePoll,
        intakeOptions_.workersPerKey, intakeOptions_.shareWait,      intakeOptions_.keepAliveIdle};
    std::shared_ptr<Intake> intake =
        Intake::create(std::move(listener), options, std::move(handoff), std::move(firstRead),
                       std::move(admit), std::move(resume));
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
