/*
 * Appends JSON strings and integers to a caller's buffer without building a document. Valid UTF-8
 * is copied in runs between the characters that need an escape; invalid text goes through the JSON
 * library, which replaces the bad bytes.
 */
#include "http/JsonText.hpp"

#include "platform/Text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace transfercore::jsontext {

void appendString(std::string& out, std::string_view text) {
    if (!text::isValidUtf8(text)) {
        // Rare (names from disks written by other systems): the library's own replacement.
        out += nlohmann::json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, since as a negative char a byte of a multi-byte character would fall below
        // 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
        }
    }
    out.append(text.substr(plain));
    out += '"';
}

void appendInteger(std::string& out, std::int64_t value) {
    // The longest value, the lowest 64-bit integer, takes 20 characters, so to_chars cannot run
    // out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace transfercore::jsontext
