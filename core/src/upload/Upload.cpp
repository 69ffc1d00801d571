// The upload folder with its staging area, and the /api/upload exchange: a status query (GET)
// and one piece of at most 16 MiB per POST, collected in {upload folder}/.incoming/{id}.part
// and moved to a safe, unique name when the last byte is in.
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
    return outcome;
}

struct MoveOutcome {
    bool moved = false;
    std::string name;  // the saved name, or the last name tried
};

// Moves the complete staging file into `folder` under the first free numbered form of
// `safeName`. The move never replaces a file: when a name is taken between the question and the
// move (by another program), another name is chosen; a name that keeps being offered although
// it is taken (a dangling link, for one) gives way to a randomly prefixed one. Each name is
// recorded before the move, so that whoever finds the staging file gone finds its saved name.
MoveOutcome moveToFreeName(int staging, const std::string& id,
                           const std::filesystem::path& stagingFile,
                           const std::filesystem::path& folder, const std::string& safeName) {
    constexpr int attempts = 8;
    std::set<std::string> taken;
    MoveOutcome outcome;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        outcome.name = uploadnames::uniqueName(folder, safeName);
        if (taken.count(outcome.name) != 0) {
            outcome.name = uploadnames::randomlyPrefixed(safeName, uploadnames::nameLimit(folder));
        }
        // Without the record the upload is only forgotten at the next start; still worth
        // saving the file.
        uploadfiles::recordSaved(staging, id, outcome.name);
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

void Uploads::serve(int socket, const HTTPRequest& request, const std::string& peer) {
    const bool continueFirst = waitsForContinue(request);
    const std::optional<std::int64_t> length = request.contentLength();

    // Every refusal decided before the body is read. A phone that waits for "100 Continue" has
    // sent nothing to drain; a paired one gets its body read and dropped here (within the piece
    // limit), before the answer. Anyone else is answered at once: the connection's close then
    // drains what it still sends without holding a worker, so unpaired senders cannot tie up
    // the workers by trickling bodies.
    bool paired = false;
    const auto refuse = [&](int status, std::string_view message,
                            std::optional<std::int64_t> have = std::nullopt) {
        if (paired && !continueFirst && length && *length >= 1 && *length <= largestPiece) {
            discardBody(socket, unreadBody(request, *length));
        }
        nlohmann::json answer = {{"error", message}};
        if (have) answer["have"] = *have;
        HTTPResponse::json(socket, status, answer);
    };
    const auto doneAnswer = [](std::int64_t size, const std::string& saved) {
        return nlohmann::json{{"have", size}, {"done", true}, {"saved", saved}};
    };

    const bool isGet = request.method == "GET";
    if (!isGet && request.method != "POST") return refuse(405, "Use GET or POST");
    if (!store_->isValid(request.header("x-transfer-token"))) {
        return refuse(401, "Not paired with this Mac");
    }
    paired = true;

    std::optional<std::filesystem::path> inbox = this->folder();
    if (!inbox) return refuse(403, "Uploads are turned off on the Mac");
    const std::filesystem::path folder = std::move(*inbox);

    const QueryParameter id = request.parameter("id");
    if (!id.isPresent() || !uploadnames::isUploadID(id.value)) {
        return refuse(400, "Bad upload id");
    }
    const std::optional<std::int64_t> size = byteCount(request.parameter("size"));
    if (!size) return refuse(400, "Bad upload size");

    const std::string& upload = id.value;
    const std::filesystem::path stagingFile =
        folder / uploadfiles::stagingFolderName / (upload + std::string(uploadfiles::partSuffix));

    // What the Mac holds of this upload: the saved name when finished, else the bytes of whole
    // pieces in its staging file. The saved name is recorded before the staging file is moved,
    // so whoever finds the staging file gone finds the name.
    const auto lookUp = [&](int staging) -> std::pair<std::optional<std::string>, std::int64_t> {
        {
            MutexLock hold(lock_);
            const auto found = completed_.find(upload);
            if (found != completed_.end()) return {found->second, 0};
        }
        if (staging < 0) return {std::nullopt, 0};
        const uploadfiles::Held held = uploadfiles::held(staging, upload);
        if (held.part) return {std::nullopt, held.committed};
        return {uploadfiles::savedName(staging, upload), 0};
    };

    UniqueFd staging = uploadfiles::openStaging(folder, /*create=*/false);

    if (isGet) {
        if (staging) SlotUse(*this, upload).cutBackIfIdle(staging.get());
        const auto [saved, have] = lookUp(staging.get());
        if (saved) return HTTPResponse::json(socket, 200, doneAnswer(*size, *saved));
        return HTTPResponse::json(socket, 200, {{"have", have}});
    }

    const std::optional<std::int64_t> offset = byteCount(request.parameter("offset"));
    if (!offset) return refuse(400, "Bad upload offset");
    const QueryParameter name = request.parameter("name");
    if (!name.isPresent() || name.value.empty()) return refuse(400, "Missing file name");
    if (!length || *length < 0) return refuse(400, "Missing Content-Length");
    if (*length > largestPiece) return refuse(413, "Send at most 16 MB per request");
    const std::optional<std::int64_t> end = checkedSum(*offset, *length);
    if (!end || *end > *size) return refuse(400, "More data than the file size");

    if (const auto [saved, have] = lookUp(staging.get()); saved) {
        // The answer to the last piece was lost and the phone asks again: nothing to store.
        if (!continueFirst) discardBody(socket, unreadBody(request, *length));
        return HTTPResponse::json(socket, 200, doneAnswer(*size, *saved));
    } else if (have != *offset) {
        return refuse(409, differentAmount, have);
    }

    if (!staging) staging = uploadfiles::openStaging(folder, /*create=*/true);
    if (!staging) return refuse(500, "Can't make the upload folder on the Mac");

    using Progress = ServerEvent::Progress;
    const std::string shownName = uploadnames::safeUploadName(name.value);
    Progress progress{"upload-" + upload,
                      Progress::Direction::upload,
                      shownName,
                      peer,
                      store_->deviceOf(request.header("x-transfer-token")).value_or(""),
                      *offset,
                      *size,
                      Progress::Stage::moving};
    std::optional<std::chrono::steady_clock::time_point> lastReport;
    {
        MutexLock hold(lock_);
        const auto found = reported_.find(upload);
        if (found != reported_.end()) lastReport = found->second;
    }
    progress::Meter meter(events_.clock(), progress::interval, lastReport);

    if (*offset == 0) {
        const auto free = uploadfiles::freeSpace(folder);
        const auto needed = checkedSum(*size, freeSpaceMargin);
        if (free && (!needed || *free < *needed)) {
            return refuse(507, "Not enough space on the Mac for this file (" +
                                   transfercore::formatBytes(*size) + ")");
        }
        events_.raise(ServerEvent::Receiving{shownName, *size, peer});
        progress.stage = Progress::Stage::started;
        events_.raise(progress);
        meter.reported();
        progress.stage = Progress::Stage::moving;
    }

    if (continueFirst) HTTPResponse::sendAll(socket, interimAnswer);

    // Decided while this upload's slot is held; written once it is released, so that neither
    // a phone that does not read its answer nor the event holds up anything.
    int status = 0;  // 0: the piece did not arrive whole, and there is no answer
    nlohmann::json answer;
    std::int64_t unread = unreadBody(request, *length);
    std::optional<std::string> saved;
    bool lost = false;
    {
        SlotUse slot(*this, upload);
        // Only one request at a time receives a piece of this upload: two copies of one piece
        // arriving together would otherwise write over each other. The second copy waits and
        // then finds the count moved on.
        MutexLock writing(slot.writer());
        const auto [finished, have] = lookUp(staging.get());
        if (finished) {
            status = 200;
            answer = doneAnswer(*size, *finished);
        } else if (have != *offset) {
            status = 409;
            answer = {{"error", differentAmount}, {"have", have}};
        } else if (UniqueFd file = uploadfiles::openPart(staging.get(), upload);
                   file && !uploadfiles::takeForWriting(file.get())) {
            // Another program serving this upload folder is receiving a piece of it.
            status = 409;
            answer = {{"error", differentAmount}, {"have", have}};
        } else if (const std::int64_t now = uploadfiles::held(staging.get(), upload).committed;
                   file && now != *offset) {
            // ... or was, and finished it before this one could take the file.
            status = 409;
            answer = {{"error", differentAmount}, {"have", now}};
        } else {
            // What a killed server left past the whole pieces goes first; and the record says
            // where they end before any byte of this piece lands past it. A tail that cannot
            // be cut would end up inside the finished file.
            if (file && !(uploadfiles::cutBackTaken(file.get(), *offset) &&
                          uploadfiles::recordCommitted(staging.get(), upload, *offset))) {
                file.reset();
            }
            const uploadfiles::StreamBuffer buffer;
            if (!file) {
                status = 500;
                answer = {{"error", "Can't write the file on the Mac"}};
            } else if (buffer.data() == nullptr) {
                return;  // no memory: like a lost piece
            } else {
                // Reported while this upload's slot is held, which only a second copy of this
                // very piece waits for; no lock of the server's is held.
                const StreamOutcome streamed =
                    streamPiece(socket, request, *length, file.get(), *offset, buffer,
                                [&](std::int64_t received) {
                                    progress.bytes = *offset + received;
                                    if (progress.bytes != *size && meter.due())
                                        events_.raise(progress);
                                });
                unread = *length - streamed.received;
                const bool complete = *end == *size;
                bool stored = streamed.result == Streamed::whole;
                if (stored && complete) stored = sys::syncToDisk(file.get());
                if (stored) stored = uploadfiles::recordCommitted(staging.get(), upload, *end);
                if (!stored) {
                    // A piece is stored whole or not at all: what made it in goes again.
                    if (::ftruncate(file.get(), static_cast<off_t>(*offset)) != 0) {
                        uploadfiles::cutBack(staging.get(), upload, *offset);
                    }
                    if (streamed.result == Streamed::lost) {
                        lost = true;
                    } else {
                        status = 500;
                        answer = {{"error", "Couldn't write the file on the Mac (disk full?)"}};
                    }
                } else if (!complete) {
                    uploadfiles::startWriteBack(file.get(), *offset, *length);
                    status = 200;
                    answer = {{"have", *end}};
                } else {
                    const MoveOutcome outcome =
                        moveToFreeName(staging.get(), upload, stagingFile, folder,
                                       uploadnames::safeUploadName(name.value));
                    status = outcome.moved ? 200 : 500;
                    if (outcome.moved) {
                        {
                            MutexLock hold(lock_);
                            completed_[upload] = outcome.name;
                        }
                        uploadfiles::removeRecord(staging.get(), upload, uploadfiles::haveSuffix);
                        saved = outcome.name;
                        answer = doneAnswer(*size, outcome.name);
                    } else {
                        answer = {{"error", "Received, but couldn't name it " + outcome.name +
                                                " on the Mac"}};
                    }
                }
            }
        }
    }

    {
        const auto now = meter.now();
        MutexLock hold(lock_);
        if (saved || lost) {
            reported_.erase(upload);
        } else if (const auto last = meter.lastReport()) {
            // Uploads the phone gave up on leave no entry behind for long.
            std::erase_if(reported_, [&](const auto& entry) {
                return now - entry.second > std::chrono::minutes(10);
            });
            reported_[upload] = *last;
        }
    }
    if (lost) {
        // What the Mac holds: the piece that broke off was cut away again.
        progress.bytes = *offset;
        progress.stage = Progress::Stage::interrupted;
        return events_.raise(progress);
    }
    if (saved) {
        // The new name must survive a power cut as well as the bytes behind it. If the folder
        // cannot be flushed there is nothing left to undo: the file is in place.
        sys::syncFolder(folder);
        progress.name = *saved;
        progress.bytes = *size;
        progress.stage = Progress::Stage::done;
        events_.raise(progress);
        events_.raise(ServerEvent::Received{*saved, *size, peer});
    }
    // A piece that was not taken (or not all of it) leaves its body in the socket.
    if (unread > 0) discardBody(socket, unread);
    HTTPResponse::json(socket, status, answer);
    if (status != 200 || saved) return;

    // The phone has its answer and sends the next piece on a new connection; meanwhile this
    // worker, holding no lock and no piece memory, pushes the bytes so far to the disk, so that
    // the flush after the last piece finds little left to do. Nothing depends on it succeeding.
    ::shutdown(socket, SHUT_RDWR);
    uploadfiles::flushEarly(stagingFile);
}

}  // namespace transfercore::upload
