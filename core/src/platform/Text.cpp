/*
 * Examines and converts text byte by byte, without locale or shared state. trimSpaces() relies on
 * spaceAt() to recognize a space at either end, while isValidUtf8() and repairUtf8() walk the text
 * with sequenceAt(), so both agree on what is well-formed. These byte-level helpers return a
 * length to advance by, with 0 meaning no match. The remaining functions parse numbers, change
 * ASCII case, find layout controls and compare bytes.
 */
#include "platform/Text.hpp"

#include <limits>

namespace transfercore::text {

namespace {

// Length in bytes of the space separator or tab that starts at `text[i]`, or 0.
std::size_t spaceAt(std::string_view text, std::size_t i) {
    // Bytes past the end read as 0, so a sequence cut short matches nothing and needs no length
    // check.
    const auto byte = [&](std::size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    const unsigned b0 = byte(0);
    if (b0 == 0x20 || b0 == 0x09) return 1;
    if (b0 == 0xC2 && byte(1) == 0xA0) return 2;                     // U+00A0
    if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xAF)) {
        // A third byte that is missing or too low also passes the upper bound above, so the lower
        // bound is tested here.
        return byte(2) >= 0x80 ? 3 : 0;  // U+2000-U+200A, U+202F
    }
    if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the well-formed UTF-8 sequence at `text[i]`, or 0 when it is ill-formed.
std::size_t sequenceAt(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char b0 = at(0);
    if (b0 < 0x80) return 1;
    std::size_t length;
    // The second byte's range narrows for four lead bytes: E0 and F0 would otherwise admit
    // overlong forms, ED surrogates (ED A0 80 would be U+D800), and F4 values past U+10FFFF. C0
    // and C1 could only start overlong forms and are refused outright.
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // at() does not check bounds, so this must come before the later bytes are read.
    if (i + length > text.size()) return 0;
    if (at(1) < low || at(1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (at(k) < 0x80 || at(k) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string_view trimSpaces(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = spaceAt(text, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Every space we know is at most three bytes long; try each length ending at `end`.
        std::size_t matched = 0;
        for (std::size_t n = 1; n <= 3 && n <= end - begin; ++n) {
            // The match must fill exactly the bytes up to `end`. For a trailing C2 A0, one byte
            // (A0) matches nothing and two match U+00A0.
            if (spaceAt(text, end - n) == n) {
                matched = n;
                break;
            }
        }
        if (matched == 0) break;
        end -= matched;
    }
    return text.substr(begin, end - begin);
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequenceAt(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string repairUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequenceAt(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid sequence right after it survives. A cut-off E2
            // 82 therefore gives two replacement characters.
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits.
    std::int64_t value = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Division truncates towards zero, giving the lowest value that can still take this digit.
        // After 922337203685477580, a digit 8 just reaches the minimum, while 9 is refused.
        if (value < (min + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 fits only with a minus sign; negating it would overflow.
        if (value == min) return std::nullopt;
        value = -value;
    }
    return value;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Plain range tests leave bytes of multi-byte characters alone and do not depend on the
        // locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Returns the length in bytes of a character at `i` that directs or breaks lines of text, or 0.
// The marks, embeddings and isolates can make text display in another order than it is stored.
std::size_t layoutControlAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    if (byte(0) == 0xD8 && byte(1) == 0x9C) return 2;  // U+061C
    if (byte(0) != 0xE2) return 0;
    const unsigned b1 = byte(1), b2 = byte(2);
    if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F)) return 3;  // U+200E, U+200F
    if (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) return 3;    // U+2028-U+202E
    if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;    // U+2066-U+2069
    return 0;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // volatile keeps the read and write of each pass, so the loop cannot be cut short once a
    // difference is found.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace transfercore::text
