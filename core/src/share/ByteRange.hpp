// Internal to TransferCore. The download's reading of a Range header: a pure function over the
// header text and the file's size, so that it can be tested by table and fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace transfercore {

struct ByteRange {
    enum class Kind {
        whole,          // no usable range: the whole file, status 200
        partial,        // status 206 with Content-Range
        unsatisfiable,  // status 416
    };
    Kind kind = Kind::whole;
    std::int64_t start = 0;  // first byte sent
    std::int64_t end = -1;   // last byte sent, inclusive; -1 for an empty file sent whole

    // Body bytes to send: 0 for an empty file and for an unsatisfiable range.
    std::int64_t length() const { return kind == Kind::unsatisfiable ? 0 : end - start + 1; }

    // Reads `header` (the request's range header, if any) for a file of `size` bytes. Only
    // the "bytes=" unit (in any letter case) with a first position counts: suffix ranges,
    // other units and unreadable positions mean the whole file; of several ranges only the
    // start of the first is read, and the end is clamped to the file.
    static ByteRange parse(std::optional<std::string_view> header, std::int64_t size);
};

}  // namespace transfercore
