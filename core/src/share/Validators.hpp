// Internal to TransferCore. What identifies one version of a file to a client that resumes a
// download: its ETag and Last-Modified, and the If-Range test that keeps a resumed download from
// being stitched together from two versions of the file.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace transfercore {

struct Validators {
    std::string etag;          // strong, quoted: changes with the file's identity, size or time
    std::string lastModified;  // IMF-fixdate, always in English and GMT
};

Validators validatorsOf(const struct stat& info);

// Whether a Range may be honoured: true without If-Range, or when If-Range names this version
// (the ETag, or the Last-Modified date exactly). A weak tag never matches.
bool ifRangeHolds(const std::optional<std::string>& ifRange, const Validators& current);

// `seconds` since 1970 as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), whatever the locale.
std::string httpDate(long long seconds);

}  // namespace transfercore
