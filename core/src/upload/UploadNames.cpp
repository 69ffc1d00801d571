#include "upload/UploadNames.hpp"

#include "config.h"

#include "platform/Sys.hpp"
#include "platform/Text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Most names a folder takes are limited to this many bytes, and it is the figure to use when a
// folder cannot say.
constexpr std::size_t usualNameLimit = 255;

// `text` cut to at most `limit` bytes, between two UTF-8 characters.
std::string_view cutAtCharacter(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

struct NameParts {
    std::string_view base;
    std::string_view extension;  // without its dot; empty when there is none
};

// The extension is what follows the last dot, unless that dot starts the name (".profile") or
// ends it ("notes."): such names are numbered as a whole.
NameParts split(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && dot + 1 < name.size()) {
        return {name.substr(0, dot), name.substr(dot + 1)};
    }
    return {name, {}};
}

// base + `decoration` + "." + extension in at most `limit` bytes. What is too long loses the
// end of its base, so the extension still says what the file is, unless the extension alone
// would take more than half of the room: then it is shortened too. Cuts fall between
// characters and leave no white space at the end of a part.
std::string fitted(NameParts parts, std::string_view decoration, std::size_t limit) {
    const auto assembled = [&](std::string_view base, std::string_view extension) {
        std::string out(base);
        out.append(decoration);
        if (!extension.empty()) out.append(".").append(extension);
        return out;
    };
    const std::size_t dotted = parts.extension.empty() ? 0 : parts.extension.size() + 1;
    if (parts.base.size() + decoration.size() + dotted <= limit) {
        return assembled(parts.base, parts.extension);
    }
    std::string_view extension = parts.extension;
    if (extension.size() + 1 > limit / 2) {
        extension = text::trimSpaces(
            cutAtCharacter(extension, limit / 2 - std::min<std::size_t>(limit / 2, 1)));
    }
    std::size_t used = decoration.size() + (extension.empty() ? 0 : extension.size() + 1);
    // Room for at least one character of the base, on folders with very short names.
    if (used + 4 > limit) {
        extension = {};
        used = decoration.size();
    }
    std::string_view base =
        text::trimSpaces(cutAtCharacter(parts.base, limit - std::min(limit, used)));
    if (base.empty()) base = cutAtCharacter(parts.base, 4);
    return assembled(base, extension);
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

    // The replaced ASCII characters never occur inside a multi-byte sequence, so they can be
    // found byte by byte. The invisible characters that reorder or break the text around them
    // go too: a name that reads "invoice.pdf" must not be an ".exe".
    std::string out;
    out.reserve(last.size());
    for (std::size_t i = 0; i < last.size();) {
        if (const std::size_t control = text::layoutControlAt(last, i); control != 0) {
            out += '_';
            i += control;
            continue;
        }
        const char c = last[i++];
        out += isReplacedByUnderscore(static_cast<unsigned char>(c)) ? '_' : c;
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

std::string randomlyPrefixed(std::string_view name, std::size_t nameMax) {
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
    const std::size_t room = nameMax > out.size() ? nameMax - out.size() : 1;
    out += name.size() <= room ? std::string(name) : fitted(split(name), {}, room);
    return out;
}

std::string uniqueName(const std::filesystem::path& folder, std::string_view name,
                       std::size_t candidates) {
    const std::size_t limit = nameLimit(folder);
    const NameParts parts = split(name);
    for (std::size_t n = 0; n < candidates; ++n) {
        const std::string candidate =
            n == 0 && name.size() <= limit
                ? std::string(name)
                : fitted(parts, n == 0 ? std::string() : " (" + std::to_string(n) + ")", limit);
        if (!somethingAt(folder / candidate)) return candidate;
    }
    return randomlyPrefixed(name, limit);
}

std::size_t nameLimit(const std::filesystem::path& folder) {
#if PELLORIN_HAVE_PATHCONF
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : usualNameLimit;
#else
    (void)folder;
    return usualNameLimit;
#endif
}

std::int64_t fileSize(const std::filesystem::path& location) {
    struct stat info;
    if (::lstat(location.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

}  // namespace transfercore::uploadnames
