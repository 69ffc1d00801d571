// The upload folder with its staging area, and the /api/upload exchange: a status query (GET)
// and one piece of at most 16 MiB per POST, collected in {upload folder}/.incoming/{id}.part
// and moved to a safe, unique name when the last byte is in.
#include "http/KeepAlive.hpp"
#include "platform/Progress.hpp"
#include "platform/Sys.hpp"
#include "platform/Text.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/ServerEvent.hpp"
#include "transfercore/UniqueFd.hpp"
#include "upload/UploadFiles.hpp"
#include "upload/UploadNames.hpp"
#include "upload/UploadSlots.hpp"
#include "upload/Uploads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace transfercore::upload {

namespace {

constexpr std::int64_t largestPiece = 16777216;
// Room left on the disk beyond the file itself, asked for with the first piece.
constexpr std::int64_t freeSpaceMargin = 50000000;
constexpr std::string_view interimAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::string_view differentAmount = "The Mac has a different amount of this file";

// The phone waits for the interim answer before it sends a body.
bool waitsForContinue(const HTTPRequest& request) {
    const auto expect = request.header("expect");
    return expect && text::asciiLower(*expect) == "100-continue";
}

// "size" and "offset": a decimal integer within 64 bits, not negative.
std::optional<std::int64_t> byteCount(const QueryParameter& parameter) {
    if (!parameter.isPresent()) return std::nullopt;
    const auto value = text::parseInt64(parameter.value);
    if (!value || *value < 0) return std::nullopt;
    return value;
}

std::optional<std::int64_t> checkedSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// The body bytes of a request that are still in the socket.
std::int64_t unreadBody(const HTTPRequest& request, std::int64_t length) {
    return length -
           std::min<std::int64_t>(length, static_cast<std::int64_t>(request.leftover.size()));
}

// Reads `remaining` body bytes from the socket and forgets them, so that a refused phone that
// already sent its piece sees the answer instead of a reset connection. Memory stays small
// whatever the length, and the whole drain ends with drainLimit(): each receive's own
// time-out would let a sender that trickles keep the worker for ever.
void discardBody(int socket, std::int64_t remaining) {
    const auto deadline = std::chrono::steady_clock::now() + uploadfiles::drainLimit();
    char scratch[HTTPRequest::bodyReadSize];
    while (remaining > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd ready = {socket, POLLIN, 0};
        const int polled =
            ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return;
        const ssize_t n =
            ::recv(socket, scratch,
                   static_cast<std::size_t>(std::min<std::int64_t>(remaining, sizeof scratch)),
                   MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return;
        remaining -= n;
    }
    keepalive::bodyRead();
}

enum class Streamed { whole, lost, writeFailed };
struct StreamOutcome {
    Streamed result = Streamed::whole;
    std::int64_t received = 0;  // body bytes taken, from the header's leftover and the socket
};

// Receives the piece's `length` bytes and writes them to `file` from `position` on, a buffer
// at a time: the memory a piece costs does not grow with the piece. Every byte lands past the
// count of whole pieces, so a piece that does not arrive whole is simply cut off again.
// `stored` is told the piece's bytes written so far, after every write.
StreamOutcome streamPiece(int socket, const HTTPRequest& request, std::int64_t length, int file,
                          std::int64_t position, const uploadfiles::StreamBuffer& buffer,
                          const std::function<void(std::int64_t)>& stored) {
    StreamOutcome outcome;
    std::string_view leftover = request.leftover;
    leftover = leftover.substr(
        0, static_cast<std::size_t>(std::min<std::int64_t>(length, leftover.size())));
    std::size_t filled = 0;
    while (outcome.received < length) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(buffer.size() - filled, length - outcome.received));
        std::size_t got = 0;
        if (!leftover.empty()) {
            got = std::min(want, leftover.size());
            std::copy_n(leftover.data(), got, buffer.data() + filled);
            leftover.remove_prefix(got);
        } else {
            const ssize_t n = ::recv(socket, buffer.data() + filled, want, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                outcome.result = Streamed::lost;
                return outcome;
            }
            got = static_cast<std::size_t>(n);
        }
        filled += got;
        outcome.received += static_cast<std::int64_t>(got);
        if (filled == buffer.size() || outcome.received == length) {
            if (!uploadfiles::writeAt(file, buffer.data(), filled, position)) {
                outcome.result = Streamed::writeFailed;
                return outcome;
            }
            position += static_cast<std::int64_t>(filled);
            filled = 0;
            stored(outcome.received);
        }
    }
    keepalive::bodyRead();
    return outcome;
}

struct MoveOutcome {
    bool moved = false;
    bool recorded = true;  // false: the saved name could not be recorded, so nothing was moved
    std::string name;      // the saved name, or the last name tried
};

// Moves the complete staging file into `folder` under the first free numbered form of
// `safeName`. The move never replaces a file: when a name is taken between the question and the
// move (by another program), another name is chosen; a name that keeps being offered although
// it is taken (a dangling link, for one) gives way to a randomly prefixed one. Each name is
// recorded before the move, so that whoever finds the staging file gone finds its saved name.
MoveOutcome moveToFreeName(int staging, const std::string& id,
                           const std::filesystem::path& stagingFile,
                           const std::filesystem::path& folder, const std::string& safeName) {
    // Another program saving into this folder may take each numbered name just before this one
    // does; after a few such losses a name with a random prefix ends the race.
    constexpr int attempts = 16;
    constexpr int numberedAttempts = 4;
    std::set<std::string> taken;
    MoveOutcome outcome;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        outcome.name = uploadnames::uniqueName(folder, safeName);
        if (taken.count(outcome.name) != 0 || attempt >= numberedAttempts) {
            outcome.name = uploadnames::randomlyPrefixed(safeName, uploadnames::nameLimit(folder));
        }
        // Without the record a restart would forget that the file was saved, and the phone's
        // resumed upload would save it a second time: nothing is moved unrecorded.
        if (!uploadfiles::recordSaved(staging, id, outcome.name)) {
            outcome.recorded = false;
            break;
        }
        switch (uploadfiles::moveWithoutReplacing(stagingFile, folder / outcome.name)) {
            case uploadfiles::MoveResult::moved:
                outcome.moved = true;
                return outcome;
            case uploadfiles::MoveResult::destinationExists:
                taken.insert(outcome.name);
                break;
            case uploadfiles::MoveResult::failed:
                attempt = attempts;
                break;
        }
    }
    uploadfiles::removeRecord(staging, id, uploadfiles::doneSuffix);
    return outcome;
}

}  // namespace

// One request to the exchange, past the checks every request gets: what each step needs.
struct Uploads::Exchange {
    Exchange(int socket, const HTTPRequest& request, const std::string& peer)
        : socket(socket),
          request(request),
          peer(peer),
          continueFirst(waitsForContinue(request)),
          length(request.contentLength()) {}

    int socket;
    const HTTPRequest& request;
    const std::string& peer;
    const bool continueFirst;  // the phone waits for "100 Continue" before its body
    const std::optional<std::int64_t> length;
    bool paired = false;
    std::string phone;  // its token
    std::filesystem::path folder;
    std::string id;
    std::int64_t size = 0;
    std::filesystem::path stagingFile;
    UniqueFd staging;  // invalid while there is no staging folder

    // Every refusal decided before the body is read. A phone that waits for "100 Continue" has
    // sent nothing to drain; a paired one gets its body read and dropped here (within the piece
    // limit), before the answer. Anyone else is answered at once: the connection's close then
    // drains what it still sends without holding a worker, so unpaired senders cannot tie up
    // the workers by trickling bodies.
    void refuse(int status, std::string_view message,
                std::optional<std::int64_t> have = std::nullopt) const {
        if (paired && !continueFirst && length && *length >= 1 && *length <= largestPiece) {
            discardBody(socket, unreadBody(request, *length));
        }
        refuseAtOnce(status, message, have);
    }
    // A refusal that does not wait for the body even of a paired phone: the connection's close
    // drains it without holding a worker.
    void refuseAtOnce(int status, std::string_view message,
                      std::optional<std::int64_t> have = std::nullopt) const {
        nlohmann::json answer = {{"error", message}};
        if (have) answer["have"] = *have;
        HTTPResponse::json(socket, status, answer);
    }
};

// One piece of a POST, accepted for receiving.
struct Uploads::Piece {
    std::int64_t offset;
    std::int64_t length;
    std::int64_t end;  // offset + length
    std::string name;  // as the phone sent it
    ServerEvent::Progress progress;
    progress::Meter meter;
};

// What storing a piece came to. Decided while the upload's slot is held; written once it is
// released, so that neither a phone that does not read its answer nor an event holds up
// anything.
struct Uploads::Stored {
    int status = 0;  // 0: the piece did not arrive whole, and there is no answer
    nlohmann::json answer;
    std::int64_t unread = 0;  // body bytes left in the socket
    std::optional<std::string> saved;
    bool lost = false;
};

namespace {
nlohmann::json doneAnswer(std::int64_t size, const std::string& saved) {
    return nlohmann::json{{"have", size}, {"done", true}, {"saved", saved}};
}
}  // namespace

// One POST's hold on its upload's claim: a claim in use is never taken for a stale one.
class Uploads::ClaimUse {
  public:
    explicit ClaimUse(Uploads& uploads) : uploads_(uploads) {}
    ~ClaimUse() {
        if (id_.empty()) return;
        MutexLock hold(uploads_.lock_);
        const auto found = uploads_.claims_.find(id_);
        if (found != uploads_.claims_.end()) --found->second.inFlight;
    }
    ClaimUse(const ClaimUse&) = delete;
    ClaimUse& operator=(const ClaimUse&) = delete;

    // Called once the claim of `id` has counted this request in its inFlight.
    void held(const std::string& id) { id_ = id; }

  private:
    Uploads& uploads_;
    std::string id_;
};

void Uploads::serve(int socket, const HTTPRequest& request, const std::string& peer) {
    Exchange exchange(socket, request, peer);
    if (!admit(exchange)) return;
    if (request.method == "GET") return status(exchange);
    ClaimUse claim(*this);
    std::optional<Piece> piece = accept(exchange, claim);
    if (!piece) return;
    if (exchange.continueFirst) HTTPResponse::sendAll(socket, interimAnswer);
    Stored stored;
    {
        SlotUse slot(*this, exchange.id);
        // Only one request at a time receives a piece of this upload: two copies of one piece
        // arriving together would otherwise write over each other. A copy the phone sent again
        // cuts off the one before it; if that one had all its bytes already, it stores them
        // and this one finds the count moved on.
        PieceCopy newest(slot, socket, piece->offset, exchange.phone);
        MutexLock writing(slot.writer());
        if (!store(exchange, newest, *piece, stored)) return;
    }
    finish(exchange, *piece, stored);
}

bool Uploads::admit(Exchange& exchange) {
    const HTTPRequest& request = exchange.request;
    if (request.method != "GET" && request.method != "POST") {
        exchange.refuse(405, "Use GET or POST");
        return false;
    }
    std::optional<std::string> token = request.header("x-transfer-token");
    if (!store_->isValid(token)) {
        exchange.refuse(401, "Not paired with this Mac");
        return false;
    }
    exchange.paired = true;
    exchange.phone = std::move(*token);

    std::optional<std::filesystem::path> inbox = folder();
    if (!inbox) {
        exchange.refuse(403, "Uploads are turned off on the Mac");
        return false;
    }
    exchange.folder = std::move(*inbox);

    const QueryParameter id = request.parameter("id");
    if (!id.isPresent() || !uploadnames::isUploadID(id.value)) {
        exchange.refuse(400, "Bad upload id");
        return false;
    }
    const std::optional<std::int64_t> size = byteCount(request.parameter("size"));
    if (!size) {
        exchange.refuse(400, "Bad upload size");
        return false;
    }
    exchange.id = id.value;
    exchange.size = *size;
    exchange.stagingFile = exchange.folder / uploadfiles::stagingFolderName /
                           (exchange.id + std::string(uploadfiles::partSuffix));
    exchange.staging = uploadfiles::openStaging(exchange.folder, uploadfiles::Create::no);
    return true;
}

// What the Mac holds of this upload: the saved name when finished, else the bytes of whole
// pieces in its staging file. The saved name is recorded before the staging file is moved, so
// whoever finds the staging file gone finds the name.
std::pair<std::optional<std::string>, std::int64_t> Uploads::lookUp(const Exchange& exchange) {
    {
        MutexLock hold(lock_);
        const auto found = completed_.find(exchange.id);
        if (found != completed_.end()) return {found->second, 0};
    }
    if (!exchange.staging) return {std::nullopt, 0};
    const uploadfiles::Staged held = uploadfiles::staged(exchange.staging.get(), exchange.id);
    if (held.part) return {std::nullopt, held.committed};
    return {uploadfiles::savedName(exchange.staging.get(), exchange.id), 0};
}

void Uploads::status(const Exchange& exchange) {
    if (exchange.staging) SlotUse(*this, exchange.id).cutBackIfIdle(exchange.staging.get());
    const auto [saved, have] = lookUp(exchange);
    if (saved) return HTTPResponse::json(exchange.socket, 200, doneAnswer(exchange.size, *saved));
    HTTPResponse::json(exchange.socket, 200, {{"have", have}});
}

std::optional<Uploads::Piece> Uploads::accept(Exchange& exchange, ClaimUse& claim) {
    const HTTPRequest& request = exchange.request;
    const auto refuse = [&](int status, std::string_view message,
                            std::optional<std::int64_t> have = std::nullopt) {
        exchange.refuse(status, message, have);
        return std::nullopt;
    };
    const std::optional<std::int64_t> offset = byteCount(request.parameter("offset"));
    if (!offset) return refuse(400, "Bad upload offset");
    const QueryParameter name = request.parameter("name");
    if (!name.isPresent() || name.value.empty()) return refuse(400, "Missing file name");
    const std::optional<std::int64_t> length = exchange.length;
    if (!length || *length < 0) return refuse(400, "Missing Content-Length");
    if (*length > largestPiece) return refuse(413, "Send at most 16 MB per request");
    const std::optional<std::int64_t> end = checkedSum(*offset, *length);
    if (!end || *end > exchange.size) return refuse(400, "More data than the file size");

    if (const auto [saved, have] = lookUp(exchange); saved) {
        // The answer to the last piece was lost and the phone asks again: nothing to store.
        if (!exchange.continueFirst) discardBody(exchange.socket, unreadBody(request, *length));
        HTTPResponse::json(exchange.socket, 200, doneAnswer(exchange.size, *saved));
        return std::nullopt;
    } else if (have != *offset) {
        return refuse(409, differentAmount, have);
    }

    if (!exchange.staging) {
        exchange.staging = uploadfiles::openStaging(exchange.folder, uploadfiles::Create::yes);
    }
    if (!exchange.staging) return refuse(500, "Can't make the upload folder on the Mac");

    using Progress = ServerEvent::Progress;
    const std::string shownName = uploadnames::safeUploadName(name.value);
    std::optional<std::chrono::steady_clock::time_point> lastReport;
    {
        MutexLock hold(lock_);
        const auto found = reported_.find(exchange.id);
        if (found != reported_.end()) lastReport = found->second;
    }
    Piece piece{
        *offset,
        *length,
        *end,
        name.value,
        Progress{"upload-" + exchange.id, Progress::Direction::upload, shownName, exchange.peer,
                 store_->deviceOf(request.header("x-transfer-token")).value_or(""), *offset,
                 exchange.size, Progress::Stage::moving},
        progress::Meter(events_.clock(), progress::interval, lastReport)};

    if (!reserveSpace(exchange, *offset, *length)) {
        return refuse(507, "Not enough space on the Mac for this file (" +
                               transfercore::formatBytes(exchange.size) + ")");
    }
    if (!claimStaging(exchange, *offset, claim)) {
        // Refused as a new upload, so nothing else holds this share.
        MutexLock hold(lock_);
        reserved_.erase(exchange.id);
        return std::nullopt;
    }
    if (*offset == 0) {
        events_.raise(ServerEvent::Receiving{shownName, exchange.size, exchange.peer});
        piece.progress.stage = Progress::Stage::started;
        events_.raise(piece.progress);
        piece.meter.reported();
        piece.progress.stage = Progress::Stage::moving;
    }
    return piece;
}

bool Uploads::claimStaging(const Exchange& exchange, std::int64_t offset, ClaimUse& use) {
    const std::string& upload = exchange.id;
    const int staging = exchange.staging.get();
    // Only a first piece can start an upload. One whose staging file is there already (left by
    // an earlier run, or by another server on this folder) is in progress and is taken on.
    const bool started = offset != 0 || uploadfiles::isStaged(staging, upload);
    const std::optional<std::int64_t> free =
        started ? std::nullopt : uploadfiles::freeSpace(exchange.folder);
    std::vector<std::pair<std::string, std::uint64_t>> idle;  // id, uses when seen
    Room room = Room::enough;
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            MutexLock hold(lock_);
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(claims_, [&](const auto& entry) {
                return entry.second.inFlight == 0 && now - entry.second.lastUse > idleShare();
            });
            for (const auto& [id, uses] : idle) {
                const auto found = claims_.find(id);
                if (found != claims_.end() && found->second.inFlight == 0 &&
                    found->second.uses == uses) {
                    claims_.erase(found);
                }
            }
            auto found = claims_.find(upload);
            if (found == claims_.end() && started) {
                found = claims_.emplace(upload, Claim{exchange.phone, exchange.size}).first;
            }
            if (found == claims_.end()) {
                room = roomFor(exchange.phone, exchange.size, free);
                if (room == Room::enough) {
                    found = claims_.emplace(upload, Claim{exchange.phone, exchange.size}).first;
                }
            }
            if (found != claims_.end()) {
                found->second.have = offset;
                found->second.lastUse = now;
                ++found->second.inFlight;
                ++found->second.uses;
                use.held(upload);
                return true;
            }
            if (attempt > 0) break;
            for (const auto& [id, claim] : claims_) {
                if (claim.phone == exchange.phone && claim.inFlight == 0) {
                    idle.emplace_back(id, claim.uses);
                }
            }
        }
        // Before refusing, the claims whose staging file has gone since (removed as stale, or
        // saved by another server) are let go.
        std::erase_if(
            idle, [&](const auto& entry) { return uploadfiles::isStaged(staging, entry.first); });
        if (idle.empty()) break;
    }
    // A phone past its share may be starting uploads faster than they are refused: no worker
    // waits for the bodies of those.
    if (room == Room::tooMany) {
        exchange.refuseAtOnce(429,
                              "Too many unfinished uploads from this phone; let one finish first");
    } else {
        exchange.refuseAtOnce(507, "Not enough space on the Mac for this file (" +
                                       transfercore::formatBytes(exchange.size) +
                                       ") beside this phone's unfinished uploads");
    }
    return false;
}

Uploads::Room Uploads::roomFor(const std::string& phone, std::int64_t size,
                               std::optional<std::int64_t> free) const {
    std::size_t uploads = 0;
    __int128 declared = size;
    std::int64_t largest = size;
    __int128 held = 0;
    for (const auto& [id, claim] : claims_) {
        if (claim.phone != phone) continue;
        ++uploads;
        declared += claim.size;
        largest = std::max(largest, claim.size);
        held += claim.have;
    }
    if (uploads >= uploadsPerPhone) return Room::tooMany;
    // A phone's largest upload may be as large as the free space allows, as any one file may
    // (reserveSpace judges it), so that photos can go beside a long video; the rest of its
    // unfinished uploads must leave half of the room (what is free, and what they hold) to
    // other phones.
    if (!free) return Room::enough;
    return 2 * (declared - largest) <= *free + held ? Room::enough : Room::tooLarge;
}

bool Uploads::reserveSpace(const Exchange& exchange, std::int64_t offset, std::int64_t length) {
    const auto idleShare = this->idleShare();
    const auto free = uploadfiles::freeSpace(exchange.folder);
    const auto now = std::chrono::steady_clock::now();
    MutexLock hold(lock_);
    std::erase_if(reserved_,
                  [&](const auto& entry) { return now - entry.second.lastPiece > idleShare; });
    std::optional<std::int64_t> needed =
        checkedSum(offset == 0 ? exchange.size : length, freeSpaceMargin);
    // A new upload must fit beside what those in flight have still to send. A later piece of
    // one already taken on only has to fit with the margin: the room for it was counted when
    // it began, and the others' shares (which still count the pieces they are writing, already
    // taken from the free space) would refuse it half-way for room it has.
    for (const auto& [id, share] : reserved_) {
        if (offset == 0 && needed && id != exchange.id) {
            needed = checkedSum(*needed, share.stillToCome);
        }
    }
    if (free && (!needed || *free < *needed)) return false;
    reserved_[exchange.id] = {exchange.size - offset, now};
    return true;
}

// Called with the upload's slot held. The staging records are written in this order, which is
// what makes a killed server's leftovers safe to judge at the next start:
//   1. the bytes a killed server left past the whole pieces are cut off, and the record of whole
//      pieces says where they end, before any byte of this piece lands past that count;
//   2. the piece's bytes are written past the count; a piece that does not arrive whole is cut
//      off again;
//   3. the last piece is flushed to the disk, and only then the count moves to the piece's end;
//   4. for the last piece, the saved name is recorded before the move to it (see
//      moveToFreeName), and the record of whole pieces goes only after the move.
// False when the piece cannot even be received (no memory): like a lost piece, with no answer.
bool Uploads::store(const Exchange& exchange, PieceCopy& copy, Piece& piece, Stored& stored) {
    const int staging = exchange.staging.get();
    const std::string& upload = exchange.id;
    stored.unread = unreadBody(exchange.request, piece.length);
    const auto differs = [&](std::int64_t have) {
        stored.status = 409;
        stored.answer = {{"error", differentAmount}, {"have", have}};
        return true;
    };
    const auto [finished, have] = lookUp(exchange);
    if (finished) {
        stored.status = 200;
        stored.answer = doneAnswer(exchange.size, *finished);
        return true;
    }
    if (have != piece.offset) return differs(have);
    UniqueFd file = uploadfiles::openPart(staging, upload);
    // Another program serving this upload folder is receiving a piece of it...
    if (file && !uploadfiles::takeForWriting(file.get())) return differs(have);
    // ... or was, and finished it before this one could take the file.
    if (const std::int64_t now = uploadfiles::staged(staging, upload).committed;
        file && now != piece.offset) {
        return differs(now);
    }
    // (1) A tail that cannot be cut would end up inside the finished file.
    if (file && !(uploadfiles::cutBackTaken(file.get(), piece.offset) &&
                  uploadfiles::recordCommitted(staging, upload, piece.offset))) {
        file.reset();
    }
    const uploadfiles::StreamBuffer buffer;
    if (!file) {
        stored.status = 500;
        stored.answer = {{"error", "Can't write the file on the Mac"}};
        return true;
    }
    if (buffer.data() == nullptr) return false;

    // (2) Reported while this upload's slot is held, which only a second copy of this very
    // piece waits for; no lock of the server's is held.
    const StreamOutcome streamed =
        streamPiece(exchange.socket, exchange.request, piece.length, file.get(), piece.offset,
                    buffer, [&](std::int64_t received) {
                        piece.progress.bytes = piece.offset + received;
                        if (piece.progress.bytes != exchange.size && piece.meter.due()) {
                            events_.raise(piece.progress);
                        }
                    });
    if (streamed.result != Streamed::lost) copy.received();
    stored.unread = piece.length - streamed.received;
    const bool complete = piece.end == exchange.size;
    // (3)
    bool whole = streamed.result == Streamed::whole;
    if (whole && complete) whole = sys::syncToDisk(file.get());
    if (whole) whole = uploadfiles::recordCommitted(staging, upload, piece.end);
    if (!whole) {
        // A piece is stored whole or not at all: what made it in goes again.
        if (::ftruncate(file.get(), static_cast<off_t>(piece.offset)) != 0) {
            uploadfiles::cutBack(staging, upload, piece.offset);
        }
        if (streamed.result == Streamed::lost) {
            stored.lost = true;
        } else {
            stored.status = 500;
            stored.answer = {{"error", "Couldn't write the file on the Mac (disk full?)"}};
        }
        return true;
    }
    if (!complete) {
        uploadfiles::startWriteBack(file.get(), piece.offset, piece.length);
        stored.status = 200;
        stored.answer = {{"have", piece.end}};
        return true;
    }
    // (4)
    saveFinished(exchange, piece, stored);
    return true;
}

// Moves the finished staging file to its name; step (4) of store().
void Uploads::saveFinished(const Exchange& exchange, const Piece& piece, Stored& stored) {
    const int staging = exchange.staging.get();
    const std::string& upload = exchange.id;
    MoveOutcome outcome;
    {
        // One finished upload takes its name at a time: two that finish together would
        // otherwise both find the same numbered name free and race for it. Taken while this
        // upload's slot is held, never the other way round.
        MutexLock naming(namingLock_);
        outcome = moveToFreeName(staging, upload, exchange.stagingFile, exchange.folder,
                                 uploadnames::safeUploadName(piece.name));
    }
    if (!outcome.recorded) {
        stored.status = 507;
        stored.answer = {{"error", "Couldn't save the file on the Mac (disk full?)"}};
        return;
    }
    stored.status = outcome.moved ? 200 : 500;
    if (!outcome.moved) {
        stored.answer = {
            {"error", "Received, but couldn't name it " + outcome.name + " on the Mac"}};
        return;
    }
    {
        MutexLock hold(lock_);
        completed_[upload] = outcome.name;
    }
    uploadfiles::removeRecord(staging, upload, uploadfiles::haveSuffix);
    stored.saved = outcome.name;
    stored.answer = doneAnswer(exchange.size, outcome.name);
}

void Uploads::finish(const Exchange& exchange, Piece& piece, const Stored& stored) {
    using Progress = ServerEvent::Progress;
    {
        const auto now = piece.meter.now();
        MutexLock hold(lock_);
        if (stored.saved) {
            reserved_.erase(exchange.id);
            claims_.erase(exchange.id);
        } else if (stored.status == 200) {
            if (const auto share = reserved_.find(exchange.id); share != reserved_.end()) {
                share->second.stillToCome = exchange.size - piece.end;
            }
            if (const auto claim = claims_.find(exchange.id); claim != claims_.end()) {
                claim->second.have = piece.end;
            }
        }
        if (stored.saved || stored.lost) {
            reported_.erase(exchange.id);
        } else if (const auto last = piece.meter.lastReport()) {
            // Uploads the phone gave up on leave no entry behind for long.
            std::erase_if(reported_, [&](const auto& entry) {
                return now - entry.second > std::chrono::minutes(10);
            });
            reported_[exchange.id] = *last;
        }
    }
    if (stored.lost) {
        // What the Mac holds: the piece that broke off was cut away again.
        piece.progress.bytes = piece.offset;
        piece.progress.stage = Progress::Stage::interrupted;
        return events_.raise(piece.progress);
    }
    if (stored.saved) {
        // The new name must survive a power cut as well as the bytes behind it. If the folder
        // cannot be flushed there is nothing left to undo: the file is in place.
        sys::syncFolder(exchange.folder);
        piece.progress.name = *stored.saved;
        piece.progress.bytes = exchange.size;
        piece.progress.stage = Progress::Stage::done;
        events_.raise(piece.progress);
        events_.raise(ServerEvent::Received{*stored.saved, exchange.size, exchange.peer});
    }
    // A piece that was not taken (or not all of it) leaves its body in the socket.
    if (stored.unread > 0) discardBody(exchange.socket, stored.unread);
    HTTPResponse::json(exchange.socket, stored.status, stored.answer);
    if (stored.status != 200 || stored.saved) return;

    // The phone has its answer and sends the next piece on a new connection (the page: on this
    // one, once it is back at the intake); meanwhile this worker, holding no lock and no piece
    // memory, pushes the bytes so far to the disk, so that the flush after the last piece finds
    // little left to do. Nothing depends on it succeeding.
    if (keepalive::stays()) {
        keepalive::afterwards(
            [staging = exchange.stagingFile] { uploadfiles::flushEarly(staging); });
        return;
    }
    ::shutdown(exchange.socket, SHUT_RDWR);
    uploadfiles::flushEarly(exchange.stagingFile);
}

}  // namespace transfercore::upload
