// A folder as one download. The walk gives every entry and its size, so the archive's layout
// and length are fixed before the head goes out; the files are then read in the walk's order
// and each one's CRC-32 is taken from the same bytes that are sent. A file that no longer
// matches what the walk saw cannot be fitted into a length already announced: the body ends
// there, short, and the connection closes, so the browser reports a failed download instead
// of saving a damaged archive.
#include "web/ZipDownload.hpp"

#include "platform/Beneath.hpp"
#include "platform/Progress.hpp"
#include "platform/Sockets.hpp"
#include "platform/Sys.hpp"
#include "platform/Text.hpp"
#include "share/Paths.hpp"
#include "share/TreeWalk.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/UniqueFd.hpp"
#include "web/BrowserFile.hpp"
#include "web/ZipStream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace transfercore::web {

namespace {

// Small files are read straight into the buffer of records around them, so that a folder of
// many small files goes out in large sends rather than a few for each file.
constexpr std::size_t recordBuffer = 256 * 1024;
constexpr std::size_t smallFile = 64 * 1024;
// Larger files are read through one page-aligned buffer.
constexpr std::size_t dataBuffer = 1024 * 1024;
constexpr std::size_t pageSize = 4096;

#if defined(MSG_NOSIGNAL)
constexpr int noSignal = MSG_NOSIGNAL;
#else
constexpr int noSignal = 0;  // SO_NOSIGPIPE is set on every connection instead
#endif
#if defined(MSG_MORE)
constexpr int moreToCome = MSG_MORE;
#else
constexpr int moreToCome = 0;
#endif

std::atomic<std::uint64_t> archivesSeen{0};

// The socket is made non-blocking while the body goes out: a blocking send of a large buffer
// may wait for several times the send time-out, so waiting for room happens here, where the
// time-out holds for each wait.
class Sender {
  public:
    explicit Sender(int socket)
        : socket_(socket),
          flags_(::fcntl(socket, F_GETFL)),
          timeout_(sockets::sendTimeoutMs(socket)) {
        if (flags_ >= 0) ::fcntl(socket_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~Sender() {
        if (flags_ >= 0) ::fcntl(socket_, F_SETFL, flags_);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // False when the phone went away or stopped reading.
    bool send(std::string_view data, bool more) {
        while (!data.empty()) {
            const ssize_t n =
                ::send(socket_, data.data(), data.size(), noSignal | (more ? moreToCome : 0));
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!waitForRoom()) return false;
            } else {
                return false;
            }
        }
        return true;
    }

  private:
    bool waitForRoom() const {
        pollfd room{socket_, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&room, 1, timeout_);
        } while (ready < 0 && errno == EINTR);
        return ready > 0 && (room.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }

    int socket_;
    int flags_;
    int timeout_;
};

struct FreeDeleter {
    void operator()(char* memory) const { std::free(memory); }
};

std::uint32_t crcOf(std::uint32_t crc, const char* data, std::size_t size) {
    return static_cast<std::uint32_t>(
        ::crc32_z(crc, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
}

enum class Outcome { done, fileChanged, peerGone };

// A file opened as the walk saw it: a plain file of the size it had then.
UniqueFd openAsWalked(const share::Root& root, const std::string& location, std::uint64_t size) {
    // O_NONBLOCK: should a FIFO have been swapped in since the walk, the open does not wait.
    UniqueFd fd = beneath::open(root.folder, location, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != size) {
        return {};
    }
    return fd;
}

// Whether the open file still has the size the walk saw: one that grew meanwhile was sent
// only in part.
bool sizeHolds(int fd, std::uint64_t size) {
    struct stat info;
    return ::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) == size;
}

// Reads exactly `size` bytes at `offset`; false when the file gives fewer.
bool readExactly(int fd, char* into, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, into, size, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// A name as the archive gives it to whoever unpacks it: valid UTF-8, and without what some
// unpackers take for more than a name: a backslash is a folder separator on Windows (so
// a\..\..\x would climb out of the folder there), and control characters reach the
// terminal of whoever lists the archive. Each becomes "_"; the file keeps its own name on disk.
std::string archiveName(const std::string& name) {
    std::string safe = text::repairUtf8(name);
    for (char& c : safe) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || byte < 0x20 || byte == 0x7F) c = '_';
    }
    return safe;
}

// `name` (a path in the archive) made unlike every name in `taken`, which it joins: names
// made safe above, or repaired, may meet; the second becomes "x (2).jpg", as a file manager
// names a copy.
std::string unlike(std::string name, std::unordered_set<std::string>& taken) {
    if (taken.insert(name).second) return name;
    const std::size_t slash = name.rfind('/', name.size() - 2);
    const std::size_t leaf = slash == std::string::npos ? 0 : slash + 1;
    const bool folder = !name.empty() && name.back() == '/';
    const std::string stem = folder ? name.substr(0, name.size() - 1) : name;
    const std::size_t dot = stem.rfind('.');
    const std::size_t cut = dot != std::string::npos && dot > leaf ? dot : stem.size();
    for (int n = 2;; ++n) {
        std::string other = stem.substr(0, cut) + " (" + std::to_string(n) + ")" +
                            stem.substr(cut) + (folder ? "/" : "");
        if (taken.insert(other).second) return other;
    }
}

// Where each file of the archive is read from. Most lie where their name in the archive says,
// below the asked folder: only those reached through a link, or whose name had to be made
// valid UTF-8, keep a location of their own, so that a big folder costs its names once.
class Sources {
  public:
    // `folder`: the asked folder's location relative to the shared folder; `prefix`: the
    // length of what the archive's names begin with beyond the names below it.
    Sources(std::string folder, std::size_t prefix) : folder_(std::move(folder)), prefix_(prefix) {}

    // Gives the bytes it keeps.
    std::size_t add(std::size_t index, const std::string& name, const std::string& location) {
        if (derived(name) == location) return 0;
        others_.emplace(index, location);
        return location.size();
    }
    std::string of(std::size_t index, const std::string& name) const {
        const auto other = others_.find(index);
        return other != others_.end() ? other->second : derived(name);
    }

  private:
    std::string derived(const std::string& name) const {
        const std::string_view below = std::string_view(name).substr(prefix_);
        return folder_.empty() ? std::string(below) : folder_ + "/" + std::string(below);
    }

    const std::string folder_;
    const std::size_t prefix_;
    std::unordered_map<std::size_t, std::string> others_;
};

class Streamer {
  public:
    Streamer(int socket, const share::Root& root, ZipStream& zip, const Sources& sources,
             const std::function<void()>& moved)
        : sender_(socket), root_(root), zip_(zip), sources_(sources), moved_(moved) {}

    Outcome run() {
        records_.reserve(recordBuffer + smallFile + 2 * pageSize);
        for (;;) {
            std::size_t file = 0;
            const ZipStream::Next next = zip_.next(records_, file, recordBuffer);
            if (next == ZipStream::Next::end) {
                if (zip_.produced() != zip_.size()) return Outcome::fileChanged;
                return flush(false) ? Outcome::done : Outcome::peerGone;
            }
            if (next == ZipStream::Next::bytes) {
                if (!flush(true)) return Outcome::peerGone;
                continue;
            }
            const std::uint64_t size = zip_.entries()[file].size;
            const UniqueFd fd =
                openAsWalked(root_, sources_.of(file, zip_.entries()[file].name), size);
            if (!fd) return Outcome::fileChanged;
            std::uint32_t crc = 0;
            if (size <= smallFile) {
                const std::size_t at = records_.size();
                records_.resize(at + size);
                if (!readExactly(fd.get(), records_.data() + at, size, 0)) {
                    return Outcome::fileChanged;
                }
                crc = crcOf(0, records_.data() + at, size);
            } else {
                if (!flush(true)) return Outcome::peerGone;
                const Outcome sent = sendLarge(fd.get(), size, crc);
                if (sent != Outcome::done) return sent;
            }
            if (!sizeHolds(fd.get(), size)) return Outcome::fileChanged;
            zip_.fileSent(crc);
        }
    }

    std::uint64_t sent() const { return sent_; }

  private:
    bool flush(bool more) {
        if (records_.empty()) return true;
        if (!sender_.send(records_, more)) return false;
        sent_ += records_.size();
        records_.clear();
        moved_();
        return true;
    }

    Outcome sendLarge(int fd, std::uint64_t size, std::uint32_t& crc) {
        if (!buffer_) {
            buffer_.reset(static_cast<char*>(std::aligned_alloc(pageSize, dataBuffer)));
            if (!buffer_) return Outcome::fileChanged;
        }
        std::uint64_t done = 0;
        while (done < size) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(size - done, dataBuffer));
            if (!readExactly(fd, buffer_.get(), want, static_cast<off_t>(done))) {
                return Outcome::fileChanged;
            }
            crc = crcOf(crc, buffer_.get(), want);
            // More always follows a file's data: at least its data descriptor.
            if (!sender_.send(std::string_view(buffer_.get(), want), true)) {
                return Outcome::peerGone;
            }
            done += want;
            sent_ += want;
            moved_();
        }
        return Outcome::done;
    }

    Sender sender_;
    const share::Root& root_;
    ZipStream& zip_;
    const Sources& sources_;
    const std::function<void()>& moved_;
    std::string records_;
    std::unique_ptr<char, FreeDeleter> buffer_;
    std::uint64_t sent_ = 0;
};

bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

void sendZip(int socket, const HTTPRequest& request, const share::SharedFolder& folder,
             const std::string& peer, const std::string& device) {
    std::set<std::string> items;
    for (const QueryParameter& item : request.parameters("item")) {
        if (!item.isPresent() || !plainName(item.value)) {
            return HTTPResponse::json(socket, 400, {{"error", "Bad item"}});
        }
        items.insert(item.value);
    }
    const auto found = folder.locate(socket, request, share::SharedFolder::Want::folder);
    if (!found) return;
    const share::Root root = folder.root();

    const std::string title =
        archiveName(found->logical.empty() ? sys::lastComponent(folder.path())
                                           : std::string(shownName(found->logical)));
    // A whole folder unpacks into a folder of its own name; chosen entries unpack side by side.
    const std::string prefix = items.empty() ? title + "/" : "";
    std::vector<ZipEntry> entries;
    Sources sources(std::string(paths::relativeTo(root.path, found->resolved)), prefix.size());
    if (items.empty()) {
        entries.push_back(
            {title, true, 0, paths::milliseconds(sys::modificationTime(found->info)) / 1000});
    }
    std::size_t names = 0;
    std::set<std::string> met;
    std::unordered_set<std::string> taken;
    bool tooBig = false;
    bool longNames = false;
    share::walkTree(
        root, found->at.folder.get(), found->at.name, found->resolved,
        [&](const share::WalkedEntry& entry) {
            if (entries.size() >= zipEntryLimit) {
                tooBig = true;
                return false;
            }
            std::string name = unlike(prefix + archiveName(entry.name), taken);
            if (!items.empty() && entry.name.find('/') == std::string::npos) met.insert(entry.name);
            entries.push_back({std::move(name), entry.folder,
                               static_cast<std::uint64_t>(std::max<std::int64_t>(entry.size, 0)),
                               entry.modified / 1000});
            names += entries.back().name.size();
            if (!entry.folder) {
                names += sources.add(entries.size() - 1, entries.back().name, entry.location);
            }
            if (names > zipNameBudget) {
                longNames = tooBig = true;
                return false;
            }
            return true;
        },
        items.empty() ? std::function<bool(const std::string&)>()
                      : [&](const std::string& name) { return items.contains(name); });
    if (tooBig) {
        const std::string why =
            longNames ? "names too long in all"
                      : "more than " + std::to_string(zipEntryLimit) + " files and folders";
        return HTTPResponse::json(socket, 413,
                                  {{"error", "That is too much for one download (" + why + ")"}});
    }
    if (met.size() != items.size()) {
        return HTTPResponse::json(socket, 404, {{"error", "Not found"}});
    }

    ZipStream zip(std::move(entries));
    const std::int64_t length = static_cast<std::int64_t>(zip.size());
    HTTPResponse::Headers headers = {{"Content-Type", "application/zip"},
                                     {"Content-Length", std::to_string(length)},
                                     {"Cache-Control", "no-store"}};
    addBrowserHeaders(headers, title + ".zip");
    if (!HTTPResponse::sendAll(socket, HTTPResponse::head(200, headers), true)) return;

    const Events& events = folder.events();
    const std::string& logical = found->logical;
    using Progress = ServerEvent::Progress;
    Events::Started started = events.startDownload("archive-" + std::to_string(++archivesSeen),
                                                   logical, peer, device, length);
    ServerEvent::Progress& progress = started.progress;
    progress::Meter& meter = started.meter;
    std::unique_ptr<Streamer> streamer;
    const std::function<void()> moved = [&] {
        progress.bytes = static_cast<std::int64_t>(streamer->sent());
        if (progress.bytes != length && meter.due()) events.raise(progress);
    };
    streamer = std::make_unique<Streamer>(socket, root, zip, sources, moved);
    switch (streamer->run()) {
        case Outcome::done:
            progress.bytes = length;
            progress.stage = Progress::Stage::done;
            events.raise(progress);
            return events.raise(ServerEvent::Sent{logical, length, peer});
        case Outcome::peerGone:
            progress.stage = Progress::Stage::interrupted;
            events.raise(progress);
            return events.raise(ServerEvent::Failed{logical, peer});
        case Outcome::fileChanged:
            progress.stage = Progress::Stage::interrupted;
            return events.raise(progress);
    }
}

}  // namespace transfercore::web
