// Internal to TransferCore. Small text helpers shared by the HTTP reader, the endpoints and the
// upload names. All are pure functions over bytes.
#pragma once

#include "transfercore/Text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transfercore::text {

// Removes tabs and Unicode space separators (U+0020, U+00A0, U+1680, U+2000-U+200A, U+202F,
// U+205F, U+3000) from both ends of UTF-8 text.
std::string_view trimSpaces(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view text);

// An optional "+" or "-" followed by one or more ASCII digits and nothing else, within the
// signed 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view text);

std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);

// layoutControlAt() is public (transfercore/Text.hpp): the terminal judges text by it too.

// Compares two byte strings in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace transfercore::text
