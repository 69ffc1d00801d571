// Public. The phone-facing HTTP/1.1 server: one instance shares one folder, read-only, on one
// TCP port with the phones of one TokenStore, and optionally receives files into an upload
// folder. One request per connection: an intake thread receives each request head without
// blocking, and a task on a shared worker pool answers it.
//
// Threads: construction, start(), stop() and the accessors belong to the owner's thread (the
// accessors marked so may be called from any thread). Events are raised on worker threads.
#pragma once

#include "transfercore/HTTPRequest.hpp"
#include "transfercore/LocalAddress.hpp"
#include "transfercore/ServerEvent.hpp"
#include "transfercore/ThreadAnnotations.hpp"
#include "transfercore/TokenStore.hpp"
#include "transfercore/UniqueFd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace transfercore {

class Events;
class HandedOver;
class Intake;
struct ConnectionsInFlight;
namespace pairing {
class Pairing;
}
namespace share {
class SharedFolder;
}
namespace upload {
class Uploads;
}
namespace web {
class WebAccess;
}

class TransferServer : public std::enable_shared_from_this<TransferServer> {
    struct Passkey {};

  public:
    using EventHandler = std::function<void(const ServerEvent&)>;
    // What progress reports are timed by; tests put in one they move by hand.
    using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::uint16_t defaultPort = 8642;
    static constexpr int protocolVersion = 2;

    // Makes a server that is not started yet. Throws ServerError::NotAFolder (with `root` as
    // passed) when `root` is not an existing folder. `root` is made absolute, standardized and
    // has its links resolved; `uploadFolder` is standardized only and not checked. Port 0
    // listens on a port the kernel picks (see boundPort()).
    static std::shared_ptr<TransferServer> create(
        const std::filesystem::path& root, std::uint16_t port, std::shared_ptr<TokenStore> store,
        std::optional<std::string> pairingCode = std::nullopt,
        std::optional<std::filesystem::path> uploadFolder = std::nullopt);

    TransferServer(Passkey, const std::filesystem::path& root, std::uint16_t port,
                   std::shared_ptr<TokenStore> store, std::optional<std::string> pairingCode,
                   std::optional<std::filesystem::path> uploadFolder);
    ~TransferServer();
    TransferServer(const TransferServer&) = delete;
    TransferServer& operator=(const TransferServer&) = delete;

    // Opens the listening socket on all IPv4 addresses, removes stale partial uploads and starts
    // the intake thread "pellorin-accept". Throws ServerError::PortInUse or ServerError::Socket;
    // after a failure the server stays unstarted. Call at most once.
    void start() EXCLUDES(lock_);

    // Closes the listening socket; when it returns the port is free. Does not wait for the
    // connections already accepted: they are still served (and may still raise events), and
    // keep what they use alive until they end. Harmless when not running or repeated.
    void stop() EXCLUDES(lock_);

    // Any thread.
    bool isRunning() const EXCLUDES(lock_);

    // Waits up to `limit` for the connections whose request went to a worker to end (heads
    // still being received do not count); true when none is left. Any thread.
    bool waitUntilIdle(std::chrono::milliseconds limit) const;

    // How connections are treated before their request head is complete. Set before start().
    struct IntakeOptions {
        // From accept to the end of the head, never extended by what arrives.
        std::chrono::milliseconds headDeadline{60000};
        // Incomplete heads from one peer address; a new one closes that peer's oldest.
        std::size_t pendingPerPeer = 256;
        // Unless that oldest is younger than this: then the peer is opening many connections at
        // once, not leaving them idle, and up to four times the bound are kept.
        std::chrono::milliseconds pendingGrace{1000};
        // Incomplete heads in all; a new one closes the oldest. 0: from the descriptor limit.
        std::size_t pendingLimit = 0;
        // Bytes held for incomplete heads by all servers of the process together; at the
        // budget a new one closes this server's oldest.
        std::size_t pendingBytes = std::size_t{64} << 20;
        // poll() even where a better mechanism (epoll) exists.
        bool usePoll = false;
        // After the head: the longest a body or an answer may go without progress.
        std::chrono::milliseconds transferTimeout{60000};
        // Requests of one phone (its token), and of one address, at workers at once: small, so
        // that one phone or host leaves threads for all others; more wait, without a thread, in
        // order, for one of theirs to end. A download waiting for a slow phone to take more
        // holds no worker and does not count.
        std::size_t workersPerKey = 32;
        // The longest a request waits for its share; then it is answered 503 with Retry-After.
        std::chrono::milliseconds shareWait{30000};
        // The browser page's connections stay open for its next request (the phone app's never
        // do): this long at most, from the end of one answer to the end of the next head.
        std::chrono::milliseconds keepAliveIdle{30000};
        // Requests one such connection answers; the last says it closes.
        std::uint32_t keepAliveRequests = 1000;
    };
    void setIntakeOptions(const IntakeOptions& options);

    // The memory that listings and trees may hold while they are made and sent: for all of
    // them, for those of one phone (its token) and for those from one address. By default an
    // eighth of the machine's memory, at most 1 GiB, and a quarter of that for one phone and
    // for one address. An answer that would pass one is answered 503 with Retry-After. Set
    // before start().
    struct AnswerBudget {
        std::size_t process = 0;
        std::size_t perPhone = 0;
        std::size_t perAddress = 0;
    };
    void setAnswerBudget(const AnswerBudget& sizes);

    const std::filesystem::path& root() const { return root_; }
    const std::string& rootPath() const { return rootPath_; }
    std::uint16_t port() const { return port_; }
    // The port actually listened on: port(), or the kernel's choice when port() is 0.
    // 0 before start().
    std::uint16_t boundPort() const EXCLUDES(lock_);
    const std::shared_ptr<TokenStore>& store() const { return store_; }
    const std::string& macName() const { return macName_; }

    // Where events go. Safe to replace from any thread while workers raise events; the
    // handler runs on a worker thread, synchronously, and must return quickly.
    void setOnEvent(EventHandler handler);
    EventHandler onEvent() const;

    // Progress of one transfer is reported no more often than this, but for its start and end.
    static constexpr std::chrono::milliseconds progressInterval{250};
    // The clock progress reports are timed by (std::chrono::steady_clock by default); a
    // transfer keeps the clock it started with. Any thread.
    void setProgressClock(ProgressClock clock);

    // The current pairing code (any thread).
    std::string pairingCode() const;
    // Draws a new pairing code, clears the wrong-code count and lifts a pause (any thread).
    void newPairingCode();
    // When pairing may go on after too many wrong codes, on the steady clock; none while
    // pairing is not paused (any thread).
    std::optional<std::chrono::steady_clock::time_point> pairingPausedUntil() const;
    // A fresh six-digit code drawn uniformly from the secure random source.
    static std::string newCode();

    // The upload folder, or none when uploads are off (any thread). Setting it stores the
    // standardized form and then removes stale partial uploads on the calling thread.
    std::optional<std::filesystem::path> uploadFolder() const;
    void setUploadFolder(std::optional<std::filesystem::path> folder);
    // `folder`/"From BlackBerry"; only computes the location.
    static std::filesystem::path defaultUploadFolder(const std::filesystem::path& folder);

    // The phone's file name turned into one plain, non-empty file name.
    static std::string safeUploadName(std::string_view name);

    static std::string formatBytes(std::int64_t bytes) { return transfercore::formatBytes(bytes); }

    // This computer's IPv4 addresses that are up and not loopback, in the system's order.
    static std::vector<LocalAddress> localAddresses();

    // The page for phones without the app (served at "/" and under "/web/") and the download
    // tickets it uses. Off by default: those paths are then unknown, as before. Any thread,
    // takes effect for the next request.
    void setWebPage(bool on);
    bool webPage() const;
    // How long a download ticket stays valid after its last use (10 minutes unless a test
    // shortens it).
    void setTicketLifetime(std::chrono::milliseconds lifetime);
    // How long an unfinished upload without a new piece keeps its share of the disk and its
    // place among its phone's unfinished uploads (10 minutes unless a test shortens it).
    void setIdleUploadShare(std::chrono::milliseconds idle);
    // The page's thumbnails (GET /api/thumb): the helper program that makes them, by default
    // libexec/pellorin/pellorin-thumbnailer beside the running program's folder (none: the
    // endpoint says thumbnails are unavailable), and the freedesktop thumbnail store they are
    // kept in, by default $XDG_CACHE_HOME/thumbnails or ~/.cache/thumbnails. Any thread.
    void setThumbnailer(std::filesystem::path helper);
    void setThumbnailStore(std::filesystem::path store);

  private:
    // One request on a worker: its head as received (the header block ends at `headerEnd`),
    // the answer, and the connection's close, or for the page its return to the intake to wait
    // for the next request (`served`: the requests it answered before). The request first takes
    // its share of workers, or waits for it at the intake, unless it `hasShare` already.
    // `deciding` is released once it has its share or waits for one.
    void serve(UniqueFd connection, std::uint32_t peer, std::string head, std::size_t headerEnd,
               std::uint32_t served, bool hasShare = false, HandedOver* deciding = nullptr);
    void handle(int socket, const HTTPRequest& request, const std::string& peer);

    // Endpoint bodies: each writes its answer and returns without closing the socket.
    void info(int socket) const EXCLUDES(lock_);

    // Fixed at construction; read without a lock.
    const std::filesystem::path root_;
    const std::string rootPath_;
    const std::uint16_t port_;
    const std::shared_ptr<TokenStore> store_;
    const std::string macName_;

    const std::unique_ptr<Events> events_;
    const std::unique_ptr<pairing::Pairing> pairing_;
    const std::unique_ptr<share::SharedFolder> folder_;

    mutable Mutex lock_;
    int listener_ GUARDED_BY(lock_) = -1;  // owned by the accept thread; -1 when none
    bool running_ GUARDED_BY(lock_) = false;
    std::uint16_t boundPort_ GUARDED_BY(lock_) = 0;
    // The /api/info body, kept with the upload folder it was made for: it stays the same for
    // every request until that folder changes.
    struct InfoAnswer {
        std::uint64_t folderVersion;
        std::string body;
    };
    mutable std::shared_ptr<const InfoAnswer> infoAnswer_ GUARDED_BY(lock_);

    const std::unique_ptr<upload::Uploads> uploads_;

    std::thread acceptThread_;        // owner's thread only
    IntakeOptions intakeOptions_;     // owner's thread, before start()
    std::shared_ptr<Intake> intake_;  // set by start() before any connection; never replaced
    const std::shared_ptr<ConnectionsInFlight> inFlight_;
    const std::unique_ptr<web::WebAccess> web_;
};

}  // namespace transfercore
