// Internal to TransferCore. Small text helpers shared by the HTTP reader, the endpoints and the
// upload names. All are pure functions over bytes.
#pragma once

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

// Length in bytes of the invisible character at `text[i]` that can change how the text
// around it reads: the bidirectional marks, embeddings, overrides and isolates (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the line and paragraph separators
// (U+2028, U+2029); 0 when something else starts there.
std::size_t layoutControlAt(std::string_view text, std::size_t i);

// Compares two byte strings in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace transfercore::text
