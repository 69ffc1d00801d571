/*
 * Turns a Range header into the span of bytes to send, in one pass with no state kept: anything it
 * cannot use falls back to the whole file, and a span that holds no byte of the file is
 * unsatisfiable.
 */
#include "share/ByteRange.hpp"

#include "platform/Text.hpp"

#include <algorithm>

namespace transfercore {

namespace {

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

ByteRange ByteRange::parse(std::optional<std::string_view> header, std::int64_t size) {
    const ByteRange whole{Kind::whole, 0, size - 1};
    constexpr std::string_view unit = "bytes=";
    if (!header || header->size() < unit.size() ||
        text::asciiLower(header->substr(0, unit.size())) != unit) {
        return whole;
    }
    const std::string_view spec = header->substr(unit.size());
    const auto dash = spec.find('-');
    // Without a dash the whole text is the start, so "bytes=5" reads as "bytes=5-".
    const std::string_view first = trimSpacesAndTabs(spec.substr(0, dash));
    if (first.empty()) return whole;
    const std::optional<std::int64_t> start = text::parseInt64(first);
    if (!start) return whole;
    // An empty file has no first byte, so even "bytes=0-" ends here.
    if (*start >= size) return {Kind::unsatisfiable, 0, -1};

    std::int64_t end = size - 1;
    if (dash != std::string_view::npos) {
        const std::string_view second = trimSpacesAndTabs(spec.substr(dash + 1));
        // With 800 bytes, "500-999" ends at 799 and sends 300.
        if (const auto last = text::parseInt64(second); !second.empty() && last) {
            end = std::min(end, *last);
        }
    }
    if (end < *start) return {Kind::unsatisfiable, 0, -1};
    return {Kind::partial, *start, end};
}

}  // namespace transfercore
