// Internal to TransferCore. The file operations behind the upload exchange: the memory a piece
// streams through, the staging folder with its staging files and the small records kept beside
// them, the final move that never replaces anything, and the questions asked of the upload
// folder's disk.
//
// Staging layout, in {upload folder}/.incoming: "{id}.part" holds the upload's bytes from
// offset 0 on; "{id}.have" says how many of them are whole pieces (a piece being received
// lands past that count, and a server killed meanwhile leaves it there until it is cut back);
// "{id}.done" holds the name a finished upload was saved under. A staging file without a
// ".have" record is whole pieces throughout.
#pragma once

#include "transfercore/UniqueFd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace transfercore::uploadfiles {

inline constexpr std::string_view stagingFolderName = ".incoming";
inline constexpr std::string_view partSuffix = ".part";
inline constexpr std::string_view haveSuffix = ".have";
inline constexpr std::string_view doneSuffix = ".done";

// Page-aligned memory that one piece streams through on its way to the disk: 1 MiB while all
// such buffers of the process stay within 64 MiB, else 64 KiB. Its pages are only touched (and
// so only become resident) as the piece's bytes arrive, and go back to the system as soon as it
// is destroyed, so an idle server holds no piece memory at all.
class StreamBuffer {
  public:
    static constexpr std::size_t largeSize = std::size_t{1} << 20;
    static constexpr std::size_t smallSize = std::size_t{64} << 10;
    static constexpr std::size_t budget = std::size_t{64} << 20;

    StreamBuffer();  // holds nothing when the memory cannot be had (check data())
    ~StreamBuffer();
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;

    char* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    bool budgeted_ = false;
};

enum class Create { no, yes };
// The staging folder of `folder`, opened as a folder and never through a link; with
// Create::yes, made first (and `folder` with it) when missing. Invalid when it cannot be had.
UniqueFd openStaging(const std::filesystem::path& folder, Create create);

// What the staging folder `staging` holds of upload `id`. A link or anything but a plain file
// at the staging name counts as no staging file.
struct Staged {
    bool part = false;           // there is a staging file
    std::int64_t committed = 0;  // the bytes of whole pieces in it
    std::int64_t onDisk = 0;     // its size, which a piece being received makes larger
};
Staged staged(int staging, const std::string& id);
// Whether there is a staging file of upload `id` (as staged() judges it), without reading its
// record.
bool isStaged(int staging, const std::string& id);

// The name recorded for a finished upload, if any.
std::optional<std::string> savedName(int staging, const std::string& id);

// Records that the first `committed` bytes of the staging file are whole pieces. One write of
// a fixed size over the old value, so that no crash leaves half a number.
bool recordCommitted(int staging, const std::string& id, std::int64_t committed);

// Records the saved name of a finished upload (replaced atomically).
bool recordSaved(int staging, const std::string& id, const std::string& name);

// Removes the record `{id}{suffix}`; a missing one is fine.
void removeRecord(int staging, const std::string& id, std::string_view suffix);

// Cuts the staging file back to `committed` bytes when it is longer; false when a longer file
// could not be cut (a missing one is fine). Leaves it alone (and gives true) while any process
// is writing a piece into it: the bytes past `committed` are that piece's.
bool cutBack(int staging, const std::string& id, std::int64_t committed);

// Takes the staging file `part` for writing a piece, for as long as it stays open, against
// every process that shares the upload folder (an advisory lock, as cutBack() respects). False
// when another process is writing into it now.
bool takeForWriting(int part);
// Cuts `part`, taken for writing, back to `committed` bytes when it is longer.
bool cutBackTaken(int part, std::int64_t committed);

// The staging file opened for writing (made with mode 0644 when missing); never through a link
// and never anything but a plain file.
UniqueFd openPart(int staging, const std::string& id);

// Writes all of `data` at `offset`. False when a write moves nothing or fails.
bool writeAt(int fd, const char* data, std::size_t size, std::int64_t offset);

// Starts writing `size` bytes from `offset` to the disk without waiting, where the system can.
void startWriteBack(int fd, std::int64_t offset, std::int64_t size);

// Asks the disk to hold everything written to `file` so far, and waits for it; a failure is
// ignored (the flush of the complete file is the one that counts).
void flushEarly(const std::filesystem::path& file);

enum class MoveResult { moved, destinationExists, failed };

// Moves `from` to `to` unless something (even a dangling link) already exists at `to`; never
// replaces it. Uses an exclusive rename where the system has one and link + unlink elsewhere.
MoveResult moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);
// The link + unlink form, for file systems whose rename cannot refuse to replace.
MoveResult moveByLinking(const std::filesystem::path& from, const std::filesystem::path& to);

// Bytes free for an ordinary user on the file system that holds `location`; nothing when the
// system cannot say.
std::optional<std::int64_t> freeSpace(const std::filesystem::path& location);

// How long a refused request's body is read and thrown away, from the start of the drain, at
// most: a phone sends a piece within it, and a sender slower than that keeps no worker longer.
inline constexpr std::chrono::milliseconds defaultDrainLimit{60000};
std::chrono::milliseconds drainLimit();
// For tests, which cannot wait a minute.
void setDrainLimit(std::chrono::milliseconds limit);

}  // namespace transfercore::uploadfiles
