// A ZIP archive laid out from any list of entries (names, folders, sizes up to 2^40 bytes,
// any times, more than 65,535 of them): the length announced up front is exactly what is
// produced, and the records read back agree with each other and with the entries. File data is
// never made: only its length counts, so a terabyte archive costs nothing to check.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "web/ZipStream.hpp"

using transfercore::web::ZipEntry;
using transfercore::web::ZipStream;

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t take(int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes && size > 0; ++i, ++data, --size) {
            value |= std::uint64_t{*data} << (8 * i);
        }
        return value;
    }
};

// The archive's metadata, where it lies; the gaps between are file data.
class Produced {
  public:
    void add(std::uint64_t at, const std::string& bytes) {
        if (bytes.empty()) return;
        // Records that touch are kept as one piece, so that reading them back is quick.
        if (!pieces_.empty()) {
            auto& [start, last] = *pieces_.rbegin();
            if (start + last.size() == at) {
                last += bytes;
                return;
            }
        }
        pieces_[at] = bytes;
    }
    std::uint64_t get(std::uint64_t at, int bytes) const {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= std::uint64_t{byte(at + i)} << (8 * i);
        return value;
    }
    std::string text(std::uint64_t at, std::size_t length) const {
        std::string out;
        for (std::size_t i = 0; i < length; ++i) out += static_cast<char>(byte(at + i));
        return out;
    }

  private:
    std::uint8_t byte(std::uint64_t at) const {
        if (last_ == pieces_.end() || at < last_->first ||
            at - last_->first >= last_->second.size()) {
            last_ = pieces_.upper_bound(at);
            check(last_ != pieces_.begin());
            --last_;
            check(at - last_->first < last_->second.size());  // never inside file data
        }
        return static_cast<std::uint8_t>(last_->second[at - last_->first]);
    }
    std::map<std::uint64_t, std::string> pieces_;
    mutable std::map<std::uint64_t, std::string>::const_iterator last_ = pieces_.end();
};

std::uint32_t fakeCrc(std::size_t index) {
    return static_cast<std::uint32_t>(index * 2654435761u + 1);
}

// The value of a ZIP64 extra field's next 8-byte value, from the central record's extra
// fields at `at` of `length` bytes.
std::uint64_t zip64Field(const Produced& zip, std::uint64_t at, std::size_t length, int slot) {
    for (std::uint64_t end = at + length; at + 4 <= end;) {
        const std::uint64_t tag = zip.get(at, 2);
        const std::uint64_t size = zip.get(at + 2, 2);
        if (tag == 1) {
            check(static_cast<std::uint64_t>(slot) * 8 + 8 <= size);
            return zip.get(at + 4 + slot * 8, 8);
        }
        at += 4 + size;
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input{data, size};
    std::vector<ZipEntry> entries;
    // A first byte of 0xFF asks for more entries than the classic end record counts.
    if (input.size > 0 && input.data[0] == 0xFF) {
        input.take(1);
        entries.resize(65535 + (input.take(1) & 0xF), ZipEntry{"f", true, 0, 0});
    }
    while (input.size > 0 && entries.size() < 70000) {
        const std::uint64_t flags = input.take(1);
        ZipEntry entry;
        entry.folder = flags & 1;
        const std::size_t length = input.take(1) % 64;
        for (std::size_t i = 0; i < length && input.size > 0; ++i) {
            entry.name += static_cast<char>(input.take(1));
        }
        entry.size = input.take(flags & 2 ? 5 : 2);
        entry.modified = static_cast<std::int64_t>(input.take(8));
        entries.push_back(std::move(entry));
    }

    ZipStream zip(entries);
    const std::uint64_t announced = zip.size();
    Produced produced;
    std::uint64_t at = 0;
    std::vector<std::uint64_t> dataAt(entries.size(), 0);
    for (;;) {
        std::string out;
        std::size_t file = 0;
        const ZipStream::Next next = zip.next(out, file, 4096);
        const std::uint64_t length = out.size();
        produced.add(at, out);
        at += length;
        if (next == ZipStream::Next::end) break;
        if (next == ZipStream::Next::file) {
            check(file < entries.size() && !entries[file].folder && entries[file].size > 0);
            dataAt[file] = at;
            at += entries[file].size;
            zip.fileSent(fakeCrc(file));
        }
    }
    check(at == announced && zip.produced() == announced);

    // The end record, and the ZIP64 one wherever a classic field is full.
    check(announced >= 22 && produced.get(announced - 22, 4) == 0x06054b50);
    std::uint64_t count = produced.get(announced - 12, 2);
    std::uint64_t centralSize = produced.get(announced - 10, 4);
    std::uint64_t centralAt = produced.get(announced - 6, 4);
    const bool end64 = count == 0xFFFF || centralSize == 0xFFFFFFFF || centralAt == 0xFFFFFFFF;
    check(end64 ==
          (entries.size() >= 0xFFFF || centralSize == 0xFFFFFFFF || centralAt == 0xFFFFFFFF));
    if (end64) {
        const std::uint64_t locator = announced - 22 - 20;
        check(produced.get(locator, 4) == 0x07064b50);
        const std::uint64_t record = produced.get(locator + 8, 8);
        check(record == locator - 56 && produced.get(record, 4) == 0x06064b50);
        count = produced.get(record + 32, 8);
        centralSize = produced.get(record + 40, 8);
        centralAt = produced.get(record + 48, 8);
        check(record == centralAt + centralSize);
    } else {
        check(announced - 22 == centralAt + centralSize);
    }
    check(count == entries.size());

    // Every central record against its entry, its local header and its data descriptor.
    std::uint64_t record = centralAt;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& entry = entries[i];
        const std::string name = entry.folder ? entry.name + "/" : entry.name;
        const std::uint64_t wantSize = entry.folder ? 0 : entry.size;
        check(produced.get(record, 4) == 0x02014b50);
        check(produced.get(record + 8, 2) & 0x800);
        check(produced.get(record + 10, 2) == 0);  // stored
        check(produced.get(record + 16, 4) == (entry.folder || entry.size == 0 ? 0 : fakeCrc(i)));
        const std::size_t nameLength = produced.get(record + 28, 2);
        const std::size_t extraLength = produced.get(record + 30, 2);
        check(produced.text(record + 46, nameLength) == name);
        const std::uint64_t extras = record + 46 + nameLength;
        int slot = 0;
        std::uint64_t size = produced.get(record + 24, 4);
        const bool sizes64 = size == 0xFFFFFFFF;
        check(sizes64 == (wantSize >= 0xFFFFFFFF));
        if (sizes64) {
            size = zip64Field(produced, extras, extraLength, slot);
            check(zip64Field(produced, extras, extraLength, slot + 1) == size);
            slot += 2;
        }
        check(size == wantSize && produced.get(record + 20, 4) == (sizes64 ? 0xFFFFFFFF : size));
        std::uint64_t local = produced.get(record + 42, 4);
        if (local == 0xFFFFFFFF) local = zip64Field(produced, extras, extraLength, slot);

        check(produced.get(local, 4) == 0x04034b50);
        const std::size_t localName = produced.get(local + 26, 2);
        const std::size_t localExtra = produced.get(local + 28, 2);
        check(produced.text(local + 30, localName) == name);
        const std::uint64_t data = local + 30 + localName + localExtra;
        if (!entry.folder) {
            if (entry.size > 0) check(dataAt[i] == data);
            const std::uint64_t descriptor = data + entry.size;
            check(produced.get(descriptor, 4) == 0x08074b50);
            check(produced.get(descriptor + 4, 4) == (entry.size == 0 ? 0 : fakeCrc(i)));
            const int width = sizes64 ? 8 : 4;
            check(produced.get(descriptor + 8, width) == entry.size);
            check(produced.get(descriptor + 8 + width, width) == entry.size);
        }
        record = extras + extraLength;
    }
    check(record == centralAt + centralSize);
    return 0;
}
