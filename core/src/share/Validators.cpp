/*
 * Turns a file's stat data into an ETag and a Last-Modified date, then compares an If-Range header
 * with them as plain text. Nothing is parsed back, so both strings must come out identical each
 * time for an unchanged file.
 */
#include "share/Validators.hpp"

#include "platform/Sys.hpp"

#include <cstdio>
#include <ctime>

namespace transfercore {

std::string httpDate(long long seconds) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // A year too large for tm gives an empty string, which ifRangeHolds then refuses to match.
    if (::gmtime_r(&time, &parts) == nullptr) return {};
    char text[40];
    // The fixed English tables keep the locale out, as strftime's names would not. For 0 seconds,
    // tm_wday 4, tm_mon 0 and tm_year 70 give "Thu, 01 Jan 1970 00:00:00 GMT".
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday],
                  parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return text;
}

Validators validatorsOf(const struct stat& info) {
    const struct timespec& modified = sys::modificationTime(info);
    const struct timespec& changed = sys::changeTime(info);
    // The change time too: a rewrite that puts the modification time back (touch -r, utime)
    // still moves it, and a resumed download must never join two versions of a file.
    char tag[128];
    // Nanoseconds tell apart rewrites within one second, which the date cannot. Six 16-digit hex
    // fields and seven punctuation marks make 103 characters at most, within the buffer.
    std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx.%lx-%llx.%lx\"",
                  static_cast<unsigned long long>(info.st_ino),
                  static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(modified.tv_sec),
                  static_cast<unsigned long>(modified.tv_nsec),
                  static_cast<unsigned long long>(changed.tv_sec),
                  static_cast<unsigned long>(changed.tv_nsec));
    return {tag, httpDate(static_cast<long long>(modified.tv_sec))};
}

bool ifRangeHolds(const std::optional<std::string>& ifRange, const Validators& current) {
    if (!ifRange) return true;
    if (ifRange->starts_with("W/")) return false;
    if (ifRange->starts_with("\"")) return *ifRange == current.etag;
    // Without the emptiness test, an empty header would match a file that has no date.
    return !current.lastModified.empty() && *ifRange == current.lastModified;
}

}  // namespace transfercore
