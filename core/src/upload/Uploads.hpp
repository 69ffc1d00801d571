// Internal to TransferCore. Receiving files from phones: the upload folder (where it is, and
// the stale partial uploads removed from it; upload/UploadFolder.cpp) and the /api/upload
// exchange (a status query and resumable pieces collected in a staging file; upload/Upload.cpp).
#pragma once

#include "platform/Events.hpp"
#include "transfercore/HTTPRequest.hpp"
#include "transfercore/ThreadAnnotations.hpp"
#include "transfercore/TokenStore.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace transfercore::upload {

// `shared`/"From BlackBerry"; only computes the location.
std::filesystem::path defaultFolder(const std::filesystem::path& shared);

class Uploads {
  public:
    // `folder` standardized by the caller; none: uploads are off.
    Uploads(std::shared_ptr<TokenStore> store, const Events& events,
            std::optional<std::filesystem::path> folder);

    // Any thread.
    std::optional<std::filesystem::path> folder() const EXCLUDES(folderLock_);
    // Counts the changes of folder(): what was made for one version is still right while it
    // stays the same. `version` is set to the one `folder` belongs to.
    std::uint64_t folderVersion() const { return folderVersion_.load(std::memory_order_acquire); }
    std::optional<std::filesystem::path> folder(std::uint64_t& version) const EXCLUDES(folderLock_);
    // Stores `folder` (standardized) and then removes stale partial uploads from it.
    void setFolder(std::optional<std::filesystem::path> folder) EXCLUDES(folderLock_);
    // Cuts partial pieces back and removes staging files older than a week.
    void removeStale() EXCLUDES(folderLock_, lock_);

    // Answers one request to /api/upload, whatever its method, on `socket`.
    void serve(int socket, const HTTPRequest& request, const std::string& peer)
        EXCLUDES(folderLock_, lock_);

    // The uploads in progress that one phone may have started; a new upload beyond them is
    // refused, while pieces of those under way go on.
    static constexpr std::size_t uploadsPerPhone = 64;

    // How long an unfinished upload without a new piece keeps its share of the free space and
    // its place among its phone's uploads (10 minutes unless a test shortens it): a phone that
    // gave uploads up is not refused new ones for ever. Its staging file stays, and the upload
    // takes its place again when it resumes. Any thread.
    void setIdleShare(std::chrono::milliseconds idle) { idleShare_.store(idle.count()); }

  private:
    struct Slot;
    class SlotUse;
    class PieceCopy;
    class ClaimUse;
    struct Exchange;
    struct Piece;
    struct Stored;

    // The steps of the exchange (upload/Upload.cpp). The checks every request gets; false when
    // it was refused.
    bool admit(Exchange& exchange) EXCLUDES(folderLock_);
    std::pair<std::optional<std::string>, std::int64_t> lookUp(const Exchange& exchange)
        EXCLUDES(lock_);
    // GET: what the Mac holds of the upload.
    void status(const Exchange& exchange) EXCLUDES(lock_);
    // POST: every refusal decided before the body; nothing when it was refused or answered.
    std::optional<Piece> accept(Exchange& exchange, ClaimUse& claim) EXCLUDES(lock_);
    // Counts the upload against its phone's share of the staging area (a new one only if the
    // share has room); false when it was refused.
    bool claimStaging(const Exchange& exchange, std::int64_t offset, ClaimUse& use) EXCLUDES(lock_);
    enum class Room { enough, tooMany, tooLarge };
    Room roomFor(const std::string& phone, std::int64_t size,
                 std::optional<std::int64_t> free) const REQUIRES(lock_);
    // Whether the disk has room for this piece (a first piece: for the whole file) beside what
    // the other uploads in progress have still to send; if so, this upload's share is held.
    bool reserveSpace(const Exchange& exchange, std::int64_t offset, std::int64_t length)
        EXCLUDES(lock_);
    // Receives the piece into the staging file, with the upload's slot held.
    bool store(const Exchange& exchange, PieceCopy& copy, Piece& piece, Stored& stored)
        EXCLUDES(lock_);
    void saveFinished(const Exchange& exchange, const Piece& piece, Stored& stored)
        EXCLUDES(lock_, namingLock_);
    // Reports and answers, with no lock held.
    void finish(const Exchange& exchange, Piece& piece, const Stored& stored) EXCLUDES(lock_);

    const std::shared_ptr<TokenStore> store_;
    const Events& events_;

    mutable Mutex folderLock_;
    std::optional<std::filesystem::path> folder_ GUARDED_BY(folderLock_);
    std::atomic<std::uint64_t> folderVersion_{0};  // changed with folder_, under folderLock_

    // Held while a finished upload chooses its name and moves there, so that two finishing
    // together never race for one name; taken with the upload's slot held, never the reverse.
    Mutex namingLock_;

    // Each upload id in use has a slot whose lock lets one request at a time store a piece of
    // that upload or finish it; lock_ is held only for a moment, to look up or change these
    // maps, never across I/O or an event.
    Mutex lock_;
    std::map<std::string, std::string> completed_ GUARDED_BY(lock_);  // id -> saved name
    std::map<std::string, std::shared_ptr<Slot>> slots_ GUARDED_BY(lock_);
    // When each upload last reported progress, so that quick pieces do not each report.
    std::map<std::string, std::chrono::steady_clock::time_point> reported_ GUARDED_BY(lock_);
    // The bytes each upload in progress has still to send, so that uploads at once cannot
    // together take the space each alone was checked against; an upload without a piece for a
    // while no longer holds its share.
    struct Reservation {
        std::int64_t stillToCome = 0;
        std::chrono::steady_clock::time_point lastPiece;
    };
    std::map<std::string, Reservation> reserved_ GUARDED_BY(lock_);
    // The uploads in progress, each counted for the phone that started it, so that no phone
    // can fill the staging area: it holds at most uploadsPerPhone of them, and the sizes they
    // declare, its largest aside, stay within half the room the disk has for them. A claim goes
    // when its upload is saved, or when its staging file is found gone (removed as stale, or the
    // folder changed).
    struct Claim {
        std::string phone;       // the token it came with
        std::int64_t size = 0;   // as declared
        std::int64_t have = 0;   // the bytes of whole pieces it holds, as last seen
        int inFlight = 0;        // its requests being served now
        std::uint64_t uses = 0;  // counts the requests that took it
        std::chrono::steady_clock::time_point lastUse = std::chrono::steady_clock::now();
    };
    std::atomic<std::int64_t> idleShare_{
        std::chrono::milliseconds(std::chrono::minutes(10)).count()};
    std::chrono::milliseconds idleShare() const {
        return std::chrono::milliseconds(idleShare_.load());
    }
    std::map<std::string, Claim> claims_ GUARDED_BY(lock_);  // upload id ->
};

}  // namespace transfercore::upload
