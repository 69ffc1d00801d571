// The download's Range reading: whatever the header, the bytes chosen lie inside the file and
// an unsatisfiable range is only ever one whose start is past the end or whose end is before it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "share/ByteRange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t bits;
    std::memcpy(&bits, data, 8);
    // Mostly small files, where the header's numbers land inside and around the file.
    const auto fileSize = static_cast<std::int64_t>(bits & 1 ? (bits >> 1) : (bits >> 1) % 4096);
    const std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);
    using transfercore::ByteRange;
    const ByteRange range = ByteRange::parse(header, fileSize);
    switch (range.kind) {
        case ByteRange::Kind::whole:
            if (range.start != 0 || range.end != fileSize - 1) std::abort();
            break;
        case ByteRange::Kind::partial:
            if (range.start < 0 || range.end < range.start || range.end >= fileSize) std::abort();
            break;
        case ByteRange::Kind::unsatisfiable:
            if (range.length() != 0) std::abort();
            break;
    }
    return 0;
}
