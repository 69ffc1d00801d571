/*
 * Decides from a file's name alone how a browser should treat it: shown in place under a media
 * type, or downloaded as plain bytes. One extension table drives both browserType and the
 * disposition in addBrowserHeaders, so the type and the "inline" or "attachment" choice agree when
 * both are given the same name. The content is never looked at.
 */
#include "web/BrowserFile.hpp"

#include "platform/Text.hpp"

namespace transfercore::web {

namespace {

// Raster images and video only: an SVG or HTML file shown in place could run script.
struct ShownType {
    std::string_view extension;
    std::string_view type;
};
constexpr ShownType shownTypes[] = {
    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},     {"png", "image/png"}, {"gif", "image/gif"},
    {"webp", "image/webp"}, {"avif", "image/avif"},     {"mp4", "video/mp4"}, {"m4v", "video/mp4"},
    {"webm", "video/webm"}, {"mov", "video/quicktime"},
};

std::string_view shownTypeOf(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    // Lower-cased to match the table, so "Photo.JPG" gives "jpg". A name ending in a dot gives an
    // empty extension, which matches no entry.
    const std::string extension = text::asciiLower(name.substr(dot + 1));
    for (const ShownType& shown : shownTypes) {
        // The view returned points into the constant table, so it stays valid after `name` is
        // gone.
        if (shown.extension == extension) return shown.type;
    }
    return {};
}

}  // namespace

std::string_view shownName(std::string_view logical) {
    const auto slash = logical.rfind('/');
    return slash == std::string_view::npos ? logical : logical.substr(slash + 1);
}

std::string browserType(std::string_view name) {
    const std::string_view shown = shownTypeOf(name);
    return shown.empty() ? "application/octet-stream" : std::string(shown);
}

// Percent-encodes, byte by byte, all but the characters an extended header parameter may carry as
// they are: a space becomes "%20" and "é", two bytes in UTF-8, becomes "%C3%A9". Quotes and line
// breaks are encoded too, so a name cannot end the header value early.
std::string encodeExtValue(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Unsigned, because a negative char would give a negative index into `hex` after the
        // shift.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= 'A' && byte <= 'Z') ||
                           std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

void addBrowserHeaders(std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view name) {
    // Repaired first, since the parameter below declares its bytes to be UTF-8.
    const std::string encoded = encodeExtValue(text::repairUtf8(name));
    const std::string disposition = shownTypeOf(name).empty() ? "attachment" : "inline";
    headers.emplace_back("Content-Disposition", disposition + "; filename*=UTF-8''" + encoded);
    // A file opened as a page runs without scripts and in an origin of its own, and nosniff below
    // holds the browser to the declared type.
    headers.emplace_back("Content-Security-Policy", "sandbox");
    headers.emplace_back("X-Content-Type-Options", "nosniff");
}

}  // namespace transfercore::web
