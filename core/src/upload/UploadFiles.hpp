// Internal to TransferCore. The file operations behind the upload exchange: the memory a piece
// is received into, appending a piece to a staging file with cut-back on failure, the final
// move that never replaces anything, and the questions asked of the upload folder's disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace transfercore::uploadfiles {

// Page-aligned memory for one piece, mapped for this piece alone and given back to the system
// as soon as it is destroyed, so an idle server holds no piece memory at all.
class PieceBuffer {
  public:
    // Holds nothing when `size` is 0 or the memory cannot be had (check data()).
    explicit PieceBuffer(std::size_t size);
    ~PieceBuffer();
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;

    char* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

enum class AppendResult { stored, cannotOpen, writeFailed };

// Appends `size` bytes to `file`, which the caller has checked holds `offset` bytes; creates it
// with mode 0644 when missing. With `finish`, the file is also flushed to the disk before this
// returns. When a write or the flush fails, the file is cut back to `offset` bytes, so it
// holds exactly what it held before.
AppendResult appendPiece(const std::filesystem::path& file, const char* data, std::size_t size,
                         std::int64_t offset, bool finish);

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

}  // namespace transfercore::uploadfiles
