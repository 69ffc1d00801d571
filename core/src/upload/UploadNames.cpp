#include "upload/UploadNames.hpp"

#include "platform/Sys.hpp"
#include "platform/Text.hpp"

#include <sys/stat.h>

#include <cstdio>

namespace transfercore::uploadnames {

namespace {

bool isReplacedByUnderscore(unsigned char c) {
    return c < 0x20 || c == ':' || c == '\\' || c == 0x7F;
}

bool somethingAt(const std::filesystem::path& location) {
    struct stat info;
    return ::stat(location.c_str(), &info) == 0;
}

}  // namespace

bool isUploadID(std::string_view text) {
    if (text.size() < 16 || text.size() > 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string safeUploadName(std::string_view name) {
    // The phone's text reaches us as valid UTF-8, but callers outside the exchange may not
    // guarantee it; repairing first keeps the result printable.
    const std::string repaired = text::repairUtf8(name);
    std::string_view last = repaired;
    while (!last.empty() && last.back() == '/') last.remove_suffix(1);
    if (const auto slash = last.rfind('/'); slash != std::string_view::npos) {
        last.remove_prefix(slash + 1);
    }

    // The replaced characters are all ASCII, and UTF-8 never uses ASCII bytes inside a
    // multi-byte sequence, so going byte by byte is the same as going scalar by scalar.
    std::string out(last);
    for (char& c : out) {
        if (isReplacedByUnderscore(static_cast<unsigned char>(c))) c = '_';
    }

    // Stripping dots and trimming white space are repeated until neither changes anything:
    // a single pass would let " .." become ".." and " .x" a hidden file.
    std::string_view rest = out;
    for (;;) {
        const std::size_t before = rest.size();
        while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
        rest = text::trimSpaces(rest);
        if (rest.size() == before) break;
    }
    if (rest.empty()) return "file";
    return std::string(rest);
}

std::string randomlyPrefixed(std::string_view name) {
    unsigned char bytes[16];
    sys::secureRandom(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char uuid[37];
    std::snprintf(uuid, sizeof uuid,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    std::string out(uuid);
    out += '-';
    out += name;
    return out;
}

std::string uniqueName(const std::filesystem::path& folder, std::string_view name,
                       std::size_t candidates) {
    // The extension is what follows the last dot, unless that dot starts the name (".profile")
    // or ends it ("notes."): such names are numbered as a whole.
    std::string_view base = name;
    std::string_view extension;
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && dot + 1 < name.size()) {
        base = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }

    for (std::size_t n = 0; n < candidates; ++n) {
        std::string candidate;
        if (n == 0) {
            candidate = name;
        } else {
            candidate.append(base).append(" (").append(std::to_string(n)).append(")");
            if (!extension.empty()) candidate.append(".").append(extension);
        }
        if (!somethingAt(folder / candidate)) return candidate;
    }
    return randomlyPrefixed(name);
}

std::int64_t fileSize(const std::filesystem::path& location) {
    struct stat info;
    if (::lstat(location.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

}  // namespace transfercore::uploadnames
