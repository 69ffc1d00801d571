// Internal to TransferCore. A ZIP archive of stored (uncompressed) entries, laid out in full
// from the entries' names and sizes before its first byte is made, then produced in order
// with a file's data supplied by the caller: the archive's length is known up front, and
// nothing of it is held beyond the entries themselves.
//
// Each file's CRC-32 follows its data in a data descriptor (general purpose bit 3), so it is
// computed while the data goes out. ZIP64 records are written only where a size, an offset or
// the entry count does not fit the classic fields: a classic archive opens in every reader,
// old ones included, while ZIP64 records in an archive that does not need them are a known
// stumbling block for some.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transfercore::web {

struct ZipEntry {
    std::string name;  // UTF-8, components joined by "/"; a folder's without its trailing "/"
    bool folder = false;
    std::uint64_t size = 0;     // a file's length; 0 for a folder
    std::int64_t modified = 0;  // seconds since 1970
};

class ZipStream {
  public:
    explicit ZipStream(std::vector<ZipEntry> entries);

    // The archive's exact length in bytes.
    std::uint64_t size() const { return size_; }
    const std::vector<ZipEntry>& entries() const { return entries_; }

    enum class Next {
        bytes,  // `out` reached the limit; call again
        file,   // `out` holds what comes before the data of entries()[file]: send both, then
                // call fileSent
        end     // `out` holds the archive's last bytes
    };
    // Appends the archive's next bytes to `out` until a file's data is due, the archive ends or
    // `out` holds at least `limit` bytes (it may hold one record more).
    Next next(std::string& out, std::size_t& file, std::size_t limit);

    // The data of the file next() named went out whole, with this CRC-32.
    void fileSent(std::uint32_t crc);

    // Bytes that next() gave so far plus the data of the files reported sent.
    std::uint64_t produced() const { return produced_; }

  private:
    enum class Phase { local, data, descriptor, central, done };

    bool needs64(std::size_t index) const;
    void appendLocal(std::string& out, std::size_t index) const;
    void appendDescriptor(std::string& out, std::size_t index) const;
    void appendCentral(std::string& out, std::size_t index) const;
    void appendEnd(std::string& out) const;

    std::vector<ZipEntry> entries_;
    std::vector<std::uint64_t> offsets_;  // of each local header
    std::vector<std::uint32_t> crcs_;
    std::uint64_t centralOffset_ = 0;
    std::uint64_t centralSize_ = 0;
    std::uint64_t size_ = 0;

    Phase phase_ = Phase::local;
    std::size_t index_ = 0;
    std::uint64_t produced_ = 0;
};

}  // namespace transfercore::web
