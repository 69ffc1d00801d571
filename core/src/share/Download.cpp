// GET /api/file: one file of the shared folder, whole or from a byte offset, streamed between
// the sending and sent (or failed) events.
#include "config.h"
#include "platform/Beneath.hpp"
#include "platform/Progress.hpp"
#include "platform/Sockets.hpp"
#include "share/ByteRange.hpp"
#include "share/SharedFolder.hpp"
#include "share/UnfinishedDownload.hpp"
#include "share/Validators.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/UniqueFd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>

#if PELLORIN_HAVE_LINUX_SENDFILE
#include <sys/sendfile.h>
#endif

namespace transfercore::share {

namespace {

using namespace std::chrono_literals;

// The one buffer a download copies through when the kernel cannot send from the file itself.
constexpr std::size_t copyBufferSize = 262144;
constexpr std::size_t pageSize = 4096;

// How long a worker waits for room before the download goes to wait at the intake instead. A
// phone that reads at full speed makes room within microseconds, so its download never leaves
// its worker; a slow or stalled reader costs a thread only this long at a time. The transfer
// time-out counts from the start of this wait either way.
constexpr int roomGraceMs = 10;

// Keeps a socket non-blocking while it lives: one sendfile() or large send() on a blocking
// socket may wait for several times the socket's send time-out before it returns, so waiting
// for room is done here, where the time-out holds.
class NonBlocking {
  public:
    explicit NonBlocking(int socket) : socket_(socket), flags_(::fcntl(socket, F_GETFL)) {
        if (flags_ >= 0) ::fcntl(socket_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlocking() {
        if (flags_ >= 0) ::fcntl(socket_, F_SETFL, flags_);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

  private:
    int socket_;
    int flags_;
};

enum class Room { came, none, failed };

// Waits up to `timeout` ms for room to send.
Room waitForRoom(int socket, int timeout) {
    pollfd room{socket, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&room, 1, timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return Room::none;
    return ready > 0 && (room.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 ? Room::came
                                                                             : Room::failed;
}

#if defined(MSG_NOSIGNAL)
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;  // SO_NOSIGPIPE is set on every connection instead
#endif

struct FreeDeleter {
    void operator()(char* memory) const { std::free(memory); }
};

thread_local std::unique_ptr<UnfinishedDownload> unfinished;

#if PELLORIN_HAVE_LINUX_SENDFILE
// How much one sendfile() is asked for. It grows while calls return quickly, so that at full
// loopback speed there are only a few dozen calls a second, and shrinks on a slow network, so
// that progress can still be told several times a second; it stays well clear of the kernel's
// per-call limit of a little under 2 GiB.
constexpr std::int64_t sendfileSmallest = std::int64_t{1} << 20;
constexpr std::int64_t sendfileFirst = std::int64_t{16} << 20;
constexpr std::int64_t sendfileLargest = std::int64_t{64} << 20;
constexpr auto sendfileQuick = std::chrono::milliseconds(20);
constexpr auto sendfileSlow = std::chrono::milliseconds(150);
#else
constexpr std::int64_t sendfileFirst = 0;
#endif

}  // namespace

std::unique_ptr<UnfinishedDownload> takeUnfinished() {
    return std::move(unfinished);
}

void leaveUnfinished(std::unique_ptr<UnfinishedDownload> rest) {
    unfinished = std::move(rest);
}

// How a body copy ended, or paused.
enum class UnfinishedDownload::Copy {
    done,         // every byte was handed to the socket
    fileEnded,    // the file gave fewer bytes than announced (it shrank) or could not be read
    peerGone,     // the socket refused bytes: the phone went away or stopped reading
    unsupported,  // the kernel cannot send this file directly; nothing was sent
    full          // no room for a moment: the rest waits for it
};

UnfinishedDownload::UnfinishedDownload(const Events& events, int socket, UniqueFd file,
                                       std::int64_t start, std::int64_t length,
                                       ServerEvent::Progress progress, progress::Meter meter,
                                       std::shared_ptr<void> held)
    : events_(events),
      file_(std::move(file)),
      offset_(start),
      remaining_(length),
      length_(length),
      progress_(std::move(progress)),
      meter_(std::move(meter)),
      ask_(sendfileFirst),
      held_(std::move(held)) {
    if (const auto position = sockets::streamPosition(socket)) bodyAt_ = position->written;
}

std::int64_t UnfinishedDownload::delivered(int socket) const {
    const std::int64_t handed = length_ - remaining_;
    if (!bodyAt_) return handed;
    const auto position = sockets::streamPosition(socket);
    if (!position) return handed;
    if (position->acknowledged <= *bodyAt_) return 0;
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(position->acknowledged - *bodyAt_, handed));
}

void UnfinishedDownload::moved(int socket) {
    // The end is reported by end(), whatever the clock says. The phone's count is asked for
    // only when a report is due: a few times a second, not at every call.
    if (remaining_ == 0 || !meter_.due()) return;
    // Never backwards: a report made when the system could not tell, from what the kernel was
    // handed, may be ahead of what the phone has acknowledged since.
    progress_.bytes = std::max(progress_.bytes, delivered(socket));
    events_.raise(progress_);
}

bool UnfinishedDownload::resume(int socket, bool timedOut) {
    const int timeout = sockets::sendTimeoutMs(socket);
    // With a time-out no longer than the grace, waiting here is all the waiting there is.
    const bool waitHere = timeout >= 0 && timeout <= roomGraceMs;
    const int wait = timedOut ? 0 : (waitHere ? timeout : roomGraceMs);
    const auto began = Clock::now();
    Copy copied = Copy::unsupported;
    {
        const NonBlocking nonBlocking(socket);
#if PELLORIN_HAVE_LINUX_SENDFILE
        if (direct_) {
            copied = sendDirectly(socket, wait);
            if (copied == Copy::unsupported) direct_ = false;
        }
#else
        direct_ = false;
#endif
        if (!direct_) copied = sendThroughBuffer(socket, wait);
    }
    if (copied == Copy::full) {
        if (timedOut || waitHere) {
            copied = Copy::peerGone;
        } else {
            // The grace was part of the wait: the time-out runs from when room was wanted.
            const auto now = Clock::now();
            const auto wanted = now - std::chrono::milliseconds(roomGraceMs);
            deadline_ = timeout < 0 ? Clock::time_point::max()
                                    : std::max(wanted, began) + std::chrono::milliseconds(timeout);
            return false;
        }
    }
    end(socket, copied);
    return true;
}

void UnfinishedDownload::end(int socket, Copy how) {
    using Progress = ServerEvent::Progress;
    // What is held back goes now, not when the connection closes: it may stay open.
    sockets::holdPartialSegments(socket, false);
    switch (how) {
        case Copy::done:
            progress_.bytes = length_;
            progress_.stage = Progress::Stage::done;
            events_.raise(progress_);
            return events_.raise(ServerEvent::Sent{progress_.name, length_, progress_.peer});
        case Copy::peerGone:
        case Copy::full:
            progress_.bytes = std::max(progress_.bytes, delivered(socket));
            progress_.stage = Progress::Stage::interrupted;
            events_.raise(progress_);
            return events_.raise(ServerEvent::Failed{progress_.name, progress_.peer});
        case Copy::fileEnded:
        case Copy::unsupported:
            progress_.bytes = std::max(progress_.bytes, delivered(socket));
            progress_.stage = Progress::Stage::interrupted;
            return events_.raise(progress_);
    }
}

// Only Linux's sendfile() is used: macOS's and FreeBSD's (of other shapes) would be code that no
// test here runs, and there the copy through one aligned buffer serves.
UnfinishedDownload::Copy UnfinishedDownload::sendDirectly([[maybe_unused]] int socket,
                                                          [[maybe_unused]] int timeout) {
#if PELLORIN_HAVE_LINUX_SENDFILE
    bool full = false;  // the last call moved less than it was asked for
    while (remaining_ > 0) {
        // With the unsent part bounded, a call that moved less than asked found the socket
        // full, nearly always: asking again at once would only be refused. (When the file
        // ended instead, the call after the wait says so.)
        if (full) {
            const Room room = waitForRoom(socket, timeout);
            if (room == Room::failed) return Copy::peerGone;
            if (room == Room::none) return Copy::full;
            full = false;
        }
        off_t offset = static_cast<off_t>(offset_);
        const auto began = std::chrono::steady_clock::now();
        const std::int64_t asked = std::min(remaining_, ask_);
        const ssize_t n = ::sendfile(socket, file_.get(), &offset, static_cast<std::size_t>(asked));
        if (n > 0) {
            offset_ += n;
            remaining_ -= n;
            full = n < asked;
            moved(socket);
            const auto took = std::chrono::steady_clock::now() - began;
            if (took < sendfileQuick && ask_ < sendfileLargest) {
                ask_ *= 2;
            } else if (took > sendfileSlow && ask_ > sendfileSmallest) {
                ask_ /= 2;
            }
        } else if (n == 0) {
            return Copy::fileEnded;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            full = true;
        } else if (remaining_ == length_ && (errno == EINVAL || errno == ENOSYS)) {
            return Copy::unsupported;
        } else if (errno == EIO) {
            return Copy::fileEnded;
        } else {
            return Copy::peerGone;
        }
    }
    return Copy::done;
#else
    return Copy::unsupported;
#endif
}

UnfinishedDownload::Copy UnfinishedDownload::sendThroughBuffer(int socket, int timeout) {
    // Page-aligned: reads from the page cache into an unaligned buffer are several times slower.
    // Held only while sending: a download waiting for room reads its unsent part again.
    const std::unique_ptr<char, FreeDeleter> buffer(
        static_cast<char*>(std::aligned_alloc(pageSize, copyBufferSize)));
    if (!buffer) return Copy::fileEnded;
    while (remaining_ > 0) {
        const auto want =
            static_cast<std::size_t>(std::min<std::int64_t>(remaining_, copyBufferSize));
        ssize_t got;
        do {
            got = ::pread(file_.get(), buffer.get(), want, static_cast<off_t>(offset_));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return Copy::fileEnded;
        // Every byte of the chunk, waiting up to `timeout` ms whenever there is no room: a
        // blocking send() of a large buffer waits that long for each part it moves, so a phone
        // that takes a few bytes now and then would hold the answer for far longer.
        // A send that moved only a part found the socket full, as above.
        std::string_view data(buffer.get(), static_cast<std::size_t>(got));
        bool full = false;
        while (!data.empty()) {
            if (full) {
                const Room room = waitForRoom(socket, timeout);
                if (room == Room::failed) return Copy::peerGone;
                if (room == Room::none) return Copy::full;
            }
            const ssize_t n = ::send(socket, data.data(), data.size(), sendFlags);
            if (n > 0) {
                full = static_cast<std::size_t>(n) < data.size();
                data.remove_prefix(static_cast<std::size_t>(n));
                offset_ += n;
                remaining_ -= n;
            } else if (n < 0 && errno == EINTR) {
                full = false;
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                full = true;
            } else {
                return Copy::peerGone;
            }
        }
        moved(socket);
    }
    return Copy::done;
}

void SharedFolder::sendFile(int socket, int parent, const std::string& name,
                            const struct stat& entry, const std::string& logical,
                            const HTTPRequest& request, const std::string& peer,
                            const std::string& device, const FileHead& wanted) const {
    const auto refuse = [socket] {
        HTTPResponse::json(socket, 403,
                           {{"error", "Can't read that file (check its permissions on the Mac)"}});
    };
    const auto notFound = [socket] { HTTPResponse::json(socket, 404, {{"error", "Not found"}}); };
    // A FIFO, socket or device in the shared folder is never opened: opening a FIFO waits for
    // a writer that may never come, and opening a device can act on the hardware.
    if (!S_ISREG(entry.st_mode)) return refuse();
    // O_NONBLOCK keeps the open from waiting, and O_NOFOLLOW from following, should the entry
    // have been swapped since it was looked at.
    struct stat info;
    UniqueFd fd(
        ::openat(parent, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return beneath::refusedLink(errno) ? notFound() : refuse();
    if (::fstat(fd.get(), &info) != 0) {
        return HTTPResponse::json(socket, 500, {{"error", "Can't read that file"}});
    }
    if (!S_ISREG(info.st_mode)) return refuse();

    const std::int64_t size = info.st_size;
    const Validators version = validatorsOf(info);
    std::optional<std::string> range = request.header("range");
    if (!ifRangeHolds(request.header("if-range"), version)) range.reset();
    const ByteRange bytes = ByteRange::parse(range, size);
    if (bytes.kind == ByteRange::Kind::unsatisfiable) {
        return HTTPResponse::json(socket, 416, {{"error", "Range not satisfiable"}});
    }
    const std::int64_t length = std::max<std::int64_t>(bytes.length(), 0);
    HTTPResponse::Headers headers = {{"Content-Type", wanted.type},
                                     {"Content-Length", std::to_string(length)}};
    const bool partial = bytes.kind == ByteRange::Kind::partial;
    if (partial) {
        headers.emplace_back("Content-Range", "bytes " + std::to_string(bytes.start) + "-" +
                                                  std::to_string(bytes.end) + "/" +
                                                  std::to_string(size));
    }
    headers.insert(headers.end(), {{"Accept-Ranges", "bytes"},
                                   {"ETag", version.etag},
                                   {"Last-Modified", version.lastModified}});
    headers.insert(headers.end(), wanted.extra.begin(), wanted.extra.end());
    const std::string head = HTTPResponse::head(partial ? 206 : 200, headers);
    if (length == 0) {
        HTTPResponse::sendAll(socket, head);
        return;
    }
    // Marked as having more to come, so the kernel puts the head in the body's first packet
    // rather than a small one of its own, which the client must take in and acknowledge apart:
    // for a small file that is a good part of the cost. Held until the body ends (end()).
    sockets::holdPartialSegments(socket, true);
    // Room to send is then room near the head of the queue, so progress and the end of the
    // answer follow the phone by a little, not by megabytes of autotuned buffer.
    sockets::limitUnsent(socket);
    if (!HTTPResponse::sendAll(socket, head, true)) return;

    Events::Started started = events_.startDownload("download-" + std::to_string(++downloadsSeen_),
                                                    logical, peer, device, length);
    ServerEvent::Progress& progress = started.progress;
    progress::Meter& meter = started.meter;
    auto rest = std::make_unique<UnfinishedDownload>(events_, socket, std::move(fd), bytes.start,
                                                     length, std::move(progress), std::move(meter),
                                                     wanted.heldWhileSent);
    if (!rest->resume(socket, false)) leaveUnfinished(std::move(rest));
}

}  // namespace transfercore::share
