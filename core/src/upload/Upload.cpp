// The upload folder with its staging area, and the /api/upload exchange: a status query (GET)
// and one piece of at most 16 MiB per POST, collected in {upload folder}/.incoming/{id}.part
// and moved to a safe, unique name when the last byte is in.
#include "platform/Sys.hpp"
#include "platform/Text.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/TransferServer.hpp"
#include "upload/UploadFiles.hpp"
#include "upload/UploadNames.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <set>

namespace transfercore {

namespace {

constexpr std::int64_t largestPiece = 16777216;
// Room left on the disk beyond the file itself, asked for with the first piece.
constexpr std::int64_t freeSpaceMargin = 50000000;
constexpr std::string_view interimAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr auto staleAfter = std::chrono::seconds(604800);

constexpr std::string_view stagingFolderName = ".incoming";
constexpr std::string_view stagingSuffix = ".part";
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

// Reads `length` body bytes and forgets them, so that a refused phone that already sent its
// piece sees the answer instead of a reset connection. Memory stays small whatever the length.
void discardBody(int socket, const HTTPRequest& request, std::int64_t length) {
    auto remaining = static_cast<std::size_t>(length);
    remaining -= std::min(remaining, request.leftover.size());
    char scratch[HTTPRequest::bodyReadSize];
    while (remaining > 0) {
        const ssize_t n = ::recv(socket, scratch, std::min(remaining, sizeof scratch), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        remaining -= static_cast<std::size_t>(n);
    }
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct MoveOutcome {
    bool moved = false;
    std::string name;  // the saved name, or the last name tried
};

// Moves the complete staging file into `folder` under the first free numbered form of
// `safeName`. The move never replaces a file: when a name is taken between the question and the
// move (by another program), another name is chosen; a name that keeps being offered although
// it is taken (a dangling link, for one) gives way to a randomly prefixed one.
MoveOutcome moveToFreeName(const std::filesystem::path& staging,
                           const std::filesystem::path& folder, const std::string& safeName) {
    constexpr int attempts = 8;
    std::set<std::string> taken;
    MoveOutcome outcome;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        outcome.name = uploadnames::uniqueName(folder, safeName);
        if (taken.count(outcome.name) != 0) outcome.name = uploadnames::randomlyPrefixed(safeName);
        switch (uploadfiles::moveWithoutReplacing(staging, folder / outcome.name)) {
            case uploadfiles::MoveResult::moved:
                // The new name must survive a power cut as well as the bytes behind it. If the
                // folder cannot be flushed there is nothing left to undo: the file is in place.
                sys::syncFolder(folder);
                outcome.moved = true;
                return outcome;
            case uploadfiles::MoveResult::destinationExists:
                taken.insert(outcome.name);
                break;
            case uploadfiles::MoveResult::failed:
                return outcome;
        }
    }
    return outcome;
}

}  // namespace

std::optional<std::filesystem::path> TransferServer::uploadFolder() const {
    MutexLock hold(lock_);
    return inbox_;
}

void TransferServer::setUploadFolder(std::optional<std::filesystem::path> folder) {
    if (folder) folder = sys::standardized(*folder);
    {
        MutexLock hold(lock_);
        inbox_ = std::move(folder);
    }
    removeStaleUploads();
}

std::filesystem::path TransferServer::defaultUploadFolder(const std::filesystem::path& folder) {
    return folder / "From BlackBerry";
}

std::string TransferServer::safeUploadName(std::string_view name) {
    return uploadnames::safeUploadName(name);
}

void TransferServer::removeStaleUploads() {
    std::optional<std::filesystem::path> inbox;
    {
        MutexLock hold(lock_);
        inbox = inbox_;
    }
    if (!inbox) return;
    const std::filesystem::path staging = *inbox / stagingFolderName;

    DIR* listing = ::opendir(staging.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (endsWith(name, stagingSuffix)) names.emplace_back(name);
    }
    ::closedir(listing);

    const auto cutoff = std::chrono::system_clock::now() - staleAfter;
    const auto cutoffSeconds = std::chrono::system_clock::to_time_t(cutoff);
    for (const std::string& name : names) {
        const std::filesystem::path item = staging / name;
        struct stat info;
        if (::lstat(item.c_str(), &info) != 0) continue;
        if (info.st_mtime >= cutoffSeconds) continue;
        std::error_code ignored;
        std::filesystem::remove_all(item, ignored);
    }
}

void TransferServer::upload(int socket, const HTTPRequest& request, const std::string& peer) {
    const bool continueFirst = waitsForContinue(request);
    const std::optional<std::int64_t> length = request.contentLength();

    // Every refusal decided before the body is read. A phone that waits for "100 Continue" has
    // sent nothing to drain; any other gets its body read and dropped (within the piece limit).
    const auto refuse = [&](int status, std::string_view message,
                            std::optional<std::int64_t> have = std::nullopt) {
        if (!continueFirst && length && *length >= 1 && *length <= largestPiece) {
            discardBody(socket, request, *length);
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

    std::optional<std::filesystem::path> inbox;
    {
        MutexLock hold(lock_);
        inbox = inbox_;
    }
    if (!inbox) return refuse(403, "Uploads are turned off on the Mac");
    const std::filesystem::path folder = std::move(*inbox);

    const QueryParameter id = request.parameter("id");
    if (!id.isPresent() || !uploadnames::isUploadID(id.value)) {
        return refuse(400, "Bad upload id");
    }
    const std::optional<std::int64_t> size = byteCount(request.parameter("size"));
    if (!size) return refuse(400, "Bad upload size");

    const std::filesystem::path stagingFolder = folder / stagingFolderName;
    const std::filesystem::path staging = stagingFolder / (id.value + std::string(stagingSuffix));

    // What the Mac holds of this upload: the saved name when finished, else the staging bytes.
    const auto lookUp = [&]() -> std::pair<std::optional<std::string>, std::int64_t> {
        MutexLock hold(uploadLock_);
        const auto found = completed_.find(id.value);
        if (found != completed_.end()) return {found->second, 0};
        return {std::nullopt, uploadnames::fileSize(staging)};
    };

    if (isGet) {
        const auto [saved, have] = lookUp();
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

    if (const auto [saved, have] = lookUp(); saved) {
        // The answer to the last piece was lost and the phone asks again: nothing to store.
        if (!continueFirst) discardBody(socket, request, *length);
        return HTTPResponse::json(socket, 200, doneAnswer(*size, *saved));
    } else if (have != *offset) {
        return refuse(409, differentAmount, have);
    }

    std::error_code folderError;
    std::filesystem::create_directories(stagingFolder, folderError);
    if (folderError && !sys::isFolder(stagingFolder)) {
        return refuse(500, "Can't make the upload folder on the Mac");
    }

    if (*offset == 0) {
        const auto free = uploadfiles::freeSpace(folder);
        const auto needed = checkedSum(*size, freeSpaceMargin);
        if (free && (!needed || *free < *needed)) {
            return refuse(507,
                          "Not enough space on the Mac for this file (" + formatBytes(*size) + ")");
        }
        raise(ServerEvent::Receiving{safeUploadName(name.value), *size, peer});
    }

    if (continueFirst) HTTPResponse::sendAll(socket, interimAnswer);

    // The whole piece is in memory before any of it is written, so a broken connection stores
    // nothing and the phone can resend the piece from the same offset.
    {
        const auto pieceLength = static_cast<std::size_t>(*length);
        uploadfiles::PieceBuffer piece(pieceLength);
        if (pieceLength > 0 && piece.data() == nullptr) return;  // no memory: like a lost piece
        if (!request.readBodyInto(socket, piece.data(), *length)) return;

        // Held until the answer is written: the size check, the append and the final move of
        // every upload of this server happen one at a time, so a piece that arrives twice is
        // stored once and two uploads finishing together never get the same name.
        MutexLock hold(uploadLock_);
        if (const auto found = completed_.find(id.value); found != completed_.end()) {
            // Another copy of this last piece finished the upload while this one was arriving.
            // Its staging file is gone, so the count below would read 0 and either restart the
            // upload or store it a second time.
            return HTTPResponse::json(socket, 200, doneAnswer(*size, found->second));
        }
        const std::int64_t held = uploadnames::fileSize(staging);
        if (held != *offset) {
            return HTTPResponse::json(socket, 409, {{"error", differentAmount}, {"have", held}});
        }
        const bool complete = *end == *size;
        switch (uploadfiles::appendPiece(staging, piece.data(), pieceLength, *offset, complete)) {
            case uploadfiles::AppendResult::stored:
                break;
            case uploadfiles::AppendResult::cannotOpen:
                return HTTPResponse::json(socket, 500,
                                          {{"error", "Can't write the file on the Mac"}});
            case uploadfiles::AppendResult::writeFailed:
                return HTTPResponse::json(
                    socket, 500, {{"error", "Couldn't write the file on the Mac (disk full?)"}});
        }
        if (complete) {
            const MoveOutcome outcome = moveToFreeName(staging, folder, safeUploadName(name.value));
            if (!outcome.moved) {
                return HTTPResponse::json(
                    socket, 500,
                    {{"error", "Received, but couldn't name it " + outcome.name + " on the Mac"}});
            }
            completed_[id.value] = outcome.name;
            raise(ServerEvent::Received{outcome.name, *size, peer});
            return HTTPResponse::json(socket, 200, doneAnswer(*size, outcome.name));
        }
        HTTPResponse::json(socket, 200, {{"have", *end}});
    }

    // The phone has its answer and sends the next piece on a new connection; meanwhile this
    // worker, holding no lock and no piece memory, pushes the bytes so far to the disk, so that
    // the flush after the last piece finds little left to do. Nothing depends on it succeeding.
    ::shutdown(socket, SHUT_RDWR);
    uploadfiles::flushEarly(staging);
}

}  // namespace transfercore
