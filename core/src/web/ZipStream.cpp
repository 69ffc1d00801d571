/*
 * Writes a ZIP archive of stored entries piece by piece, with its exact length known before any
 * file is read. The constructor computes every offset and the total from names and sizes alone.
 * After that, next() appends records to the caller's buffer and stops at each non-empty file; the
 * caller sends that file's data itself and hands back its CRC through fileSent(), which lets the
 * descriptor and the next entry follow. The central directory comes last, from the offsets and
 * CRCs kept. The constructor's sums and the append functions describe the same bytes, so a change
 * to one needs the same change in the other.
 */
#include "web/ZipStream.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

namespace transfercore::web {

namespace {

constexpr std::uint32_t max32 = 0xFFFFFFFF;
constexpr std::uint16_t max16 = 0xFFFF;

constexpr std::uint16_t utf8Names = 1 << 11;
constexpr std::uint16_t sizesAfterData = 1 << 3;
constexpr std::uint16_t versionClassic = 20;
constexpr std::uint16_t versionZip64 = 45;
constexpr std::uint16_t madeOnUnix = 3 << 8;

constexpr std::size_t localFixed = 30;
constexpr std::size_t centralFixed = 46;
// Four bytes of tag and length, then one flag byte and four bytes of seconds.
constexpr std::size_t timestampExtra = 4 + 5;  // 0x5455 with the modification time only
constexpr std::size_t localZip64Extra = 4 + 16;
constexpr std::size_t end64Size = 56 + 20;
constexpr std::size_t endSize = 22;

// ZIP fields are little-endian whatever the machine: put32 of 0x04034b50 gives the bytes 50 4B 03
// 04.
void put16(std::string& out, std::uint64_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, std::uint64_t value) {
    put16(out, value & 0xFFFF);
    put16(out, (value >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t value) {
    put32(out, value & max32);
    put32(out, value >> 32);
}

// A 32-bit field holds the value itself or, when it does not fit, the mark that sends readers
// to the ZIP64 field.
std::uint64_t fit32(std::uint64_t value) {
    // 0xFFFFFFFF is itself the mark, so a value equal to it also needs the ZIP64 field; that is
    // why the tests elsewhere use >= max32.
    return std::min<std::uint64_t>(value, max32);
}

// The unsigned 32-bit seconds of the extended timestamp, read as signed by some readers: kept
// where both readings agree.
std::uint32_t unixSeconds(std::int64_t seconds) {
    // A time before 1970 becomes 0, and one past January 2038 becomes 2147483647.
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<std::int32_t>::max()));
}

// MS-DOS time and date fields, in local time as readers take them, within the years they can
// hold (1980 to 2107).
std::pair<std::uint16_t, std::uint16_t> dosTime(std::int64_t seconds) {
    // Seconds are stored halved, so odd ones round down: 2024-05-17 13:45:31 gives time (13 << 11)
    // | (45 << 5) | 15 and date (44 << 9) | (5 << 5) | 17, read back as 13:45:30. tm_year counts
    // from 1900, hence the bounds 80 and 207.
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (::localtime_r(&when, &parts) == nullptr || parts.tm_year < 80) {
        return {0, (1 << 5) | 1};  // 1980-01-01 00:00
    }
    // Later years are held at the last moment the fields can express, 2107-12-31 23:59:58.
    if (parts.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
    const auto time = static_cast<std::uint16_t>((parts.tm_hour << 11) | (parts.tm_min << 5) |
                                                 (parts.tm_sec / 2));
    const auto date = static_cast<std::uint16_t>(((parts.tm_year - 80) << 9) |
                                                 ((parts.tm_mon + 1) << 5) | parts.tm_mday);
    return {time, date};
}

std::string nameOf(const ZipEntry& entry) {
    return entry.folder ? entry.name + "/" : entry.name;
}

// Must equal the length of nameOf(), which adds the slash that marks a folder.
std::size_t nameLength(const ZipEntry& entry) {
    return entry.name.size() + (entry.folder ? 1 : 0);
}

}  // namespace

// A lone 10-byte file "a.txt" takes 30 + 5 + 9 = 44 bytes of local header, 10 of data and 16 of
// descriptor, so the central directory starts at 70. Its record takes 46 + 5 + 9 = 60 and the end
// record 22: 152 in all.
ZipStream::ZipStream(std::vector<ZipEntry> entries)
    : entries_(std::move(entries)), offsets_(entries_.size()), crcs_(entries_.size()) {
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        ZipEntry& entry = entries_[i];
        // A folder has no data in the archive, and appendCentral() writes the size field for
        // folders too.
        if (entry.folder) entry.size = 0;
        offsets_[i] = at;
        const bool big = needs64(i);
        at += localFixed + nameLength(entry) + timestampExtra + (big ? localZip64Extra : 0);
        if (!entry.folder) at += entry.size + 4 + 4 + (big ? 16 : 8);
    }
    centralOffset_ = at;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const bool sizes64 = needs64(i);
        const bool offset64 = offsets_[i] >= max32;
        const std::size_t zip64 =
            sizes64 || offset64 ? 4 + (sizes64 ? 16 : 0) + (offset64 ? 8 : 0) : 0;
        centralSize_ += centralFixed + nameLength(entries_[i]) + timestampExtra + zip64;
    }
    // The same test as in appendEnd(); if the two differed, the bytes produced would not add up to
    // size().
    const bool end64 = entries_.size() >= max16 || centralOffset_ >= max32 || centralSize_ >= max32;
    size_ = centralOffset_ + centralSize_ + (end64 ? end64Size : 0) + endSize;
}

// Header, descriptor and central record all ask this, so they agree on the width of the sizes. It
// can be settled before the data is read because stored data is as long as the file.
bool ZipStream::needs64(std::size_t index) const {
    return !entries_[index].folder && entries_[index].size >= max32;
}

void ZipStream::appendLocal(std::string& out, std::size_t index) const {
    const ZipEntry& entry = entries_[index];
    const bool big = needs64(index);
    const auto [time, date] = dosTime(entry.modified);
    put32(out, 0x04034b50);
    put16(out, big ? versionZip64 : versionClassic);
    // Folders leave the bit clear because no descriptor follows them.
    put16(out, utf8Names | (entry.folder ? 0 : sizesAfterData));
    put16(out, 0);  // stored
    put16(out, time);
    put16(out, date);
    put32(out, 0);                // the CRC follows the data
    put32(out, big ? max32 : 0);  // so do the sizes
    put32(out, big ? max32 : 0);
    put16(out, nameLength(entry));
    put16(out, timestampExtra + (big ? localZip64Extra : 0));
    out += nameOf(entry);
    put16(out, 0x5455);
    put16(out, 5);
    out += '\1';
    put32(out, unixSeconds(entry.modified));
    if (big) {
        // Tells readers that the data descriptor holds 8-byte sizes.
        put16(out, 0x0001);
        put16(out, 16);
        put64(out, 0);
        put64(out, 0);
    }
}

// Compressed and uncompressed size are the same number, as the data is stored.
void ZipStream::appendDescriptor(std::string& out, std::size_t index) const {
    const std::uint64_t size = entries_[index].size;
    put32(out, 0x08074b50);
    put32(out, crcs_[index]);
    if (needs64(index)) {
        put64(out, size);
        put64(out, size);
    } else {
        put32(out, size);
        put32(out, size);
    }
}

void ZipStream::appendCentral(std::string& out, std::size_t index) const {
    const ZipEntry& entry = entries_[index];
    const bool sizes64 = needs64(index);
    // Independent of the file's own size: a small file that starts beyond 4 GiB needs only the
    // offset, a ZIP64 field of 4 + 8 bytes.
    const bool offset64 = offsets_[index] >= max32;
    const auto [time, date] = dosTime(entry.modified);
    put32(out, 0x02014b50);
    put16(out, madeOnUnix | versionZip64);
    put16(out, sizes64 || offset64 ? versionZip64 : versionClassic);
    put16(out, utf8Names | (entry.folder ? 0 : sizesAfterData));
    put16(out, 0);
    put16(out, time);
    put16(out, date);
    put32(out, crcs_[index]);
    put32(out, fit32(entry.size));
    put32(out, fit32(entry.size));
    put16(out, nameLength(entry));
    const std::size_t zip64 = sizes64 || offset64 ? 4 + (sizes64 ? 16 : 0) + (offset64 ? 8 : 0) : 0;
    put16(out, timestampExtra + zip64);
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    // Unix mode above, the MS-DOS folder flag below.
    put32(out, entry.folder ? (std::uint32_t{040755} << 16) | 0x10 : std::uint32_t{0100644} << 16);
    put32(out, fit32(offsets_[index]));
    out += nameOf(entry);
    put16(out, 0x5455);
    put16(out, 5);
    out += '\1';
    put32(out, unixSeconds(entry.modified));
    if (zip64 > 0) {
        put16(out, 0x0001);
        put16(out, zip64 - 4);
        // Readers expect only the values whose 32-bit field holds the mark, in this order: the two
        // sizes, then the offset.
        if (sizes64) {
            put64(out, entry.size);
            put64(out, entry.size);
        }
        if (offset64) put64(out, offsets_[index]);
    }
}

void ZipStream::appendEnd(std::string& out) const {
    const std::uint64_t count = entries_.size();
    if (count >= max16 || centralOffset_ >= max32 || centralSize_ >= max32) {
        const std::uint64_t end64At = centralOffset_ + centralSize_;
        put32(out, 0x06064b50);
        // The record's length leaves out its own signature and this length field, 4 + 8 bytes.
        put64(out, 56 - 12);
        put16(out, madeOnUnix | versionZip64);
        put16(out, versionZip64);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, centralSize_);
        put64(out, centralOffset_);
        // The locator, which leads readers from the end of the archive back to the ZIP64 record
        // above.
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, end64At);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, std::min<std::uint64_t>(count, max16));
    put16(out, std::min<std::uint64_t>(count, max16));
    put32(out, fit32(centralSize_));
    put32(out, fit32(centralOffset_));
    put16(out, 0);
}

// Appends whole records until `out` reaches `limit`, which the last one may overrun. On
// Next::file, `out` ends with that file's local header, so its data must come directly after what
// `out` holds. A buffer already at the limit gets nothing more and returns Next::bytes.
ZipStream::Next ZipStream::next(std::string& out, std::size_t& file, std::size_t limit) {
    const std::size_t before = out.size();
    const auto finish = [&](Next next) {
        // Counts only what this call appended; data the caller put into the same buffer is counted
        // by fileSent().
        produced_ += out.size() - before;
        return next;
    };
    while (out.size() < limit) {
        switch (phase_) {
            case Phase::local:
                if (index_ == entries_.size()) {
                    phase_ = Phase::central;
                    index_ = 0;
                    break;
                }
                appendLocal(out, index_);
                if (entries_[index_].folder) {
                    ++index_;
                } else if (entries_[index_].size == 0) {
                    // An empty file is never handed to the caller: the CRC-32 of no bytes is 0.
                    crcs_[index_] = 0;
                    phase_ = Phase::descriptor;
                } else {
                    phase_ = Phase::data;
                    file = index_;
                    return finish(Next::file);
                }
                break;
            case Phase::data:
                // fileSent() was not called: the caller has not sent the data.
                file = index_;
                return finish(Next::file);
            case Phase::descriptor:
                appendDescriptor(out, index_++);
                phase_ = Phase::local;
                break;
            case Phase::central:
                if (index_ == entries_.size()) {
                    appendEnd(out);
                    phase_ = Phase::done;
                    return finish(Next::end);
                }
                appendCentral(out, index_++);
                break;
            case Phase::done:
                return finish(Next::end);
        }
    }
    return finish(Next::bytes);
}

// Ignored unless next() is waiting for a file's data. The index moves on only once the descriptor
// is written, since that still needs this entry's CRC and size.
void ZipStream::fileSent(std::uint32_t crc) {
    if (phase_ != Phase::data) return;
    crcs_[index_] = crc;
    produced_ += entries_[index_].size;
    phase_ = Phase::descriptor;
}

}  // namespace transfercore::web
