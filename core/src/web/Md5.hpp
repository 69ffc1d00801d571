// Internal to TransferCore. MD5 (RFC 1321), only for the names of the thumbnail store, which the
// freedesktop standard defines as the MD5 of a file's URI: a name shared with the desktop's file
// manager, not a protection of anything.
#pragma once

#include <string>
#include <string_view>

namespace transfercore::web {

// The digest of `data` in lower-case hexadecimal (32 characters).
std::string md5Hex(std::string_view data);

}  // namespace transfercore::web
