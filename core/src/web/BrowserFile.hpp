// Internal to TransferCore. How a file fetched by the browser's own download manager is
// labelled: a short list of pictures and videos is shown in place, everything else is saved
// under its own name, and nothing a shared file holds may run as script on the page's origin.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace transfercore::web {

// The last component of a logical path: the name the user knows the file by.
std::string_view shownName(std::string_view logical);

// The media type a browser download is sent with: the real type for the pictures and videos
// it may show in place, "application/octet-stream" for everything else.
std::string browserType(std::string_view name);

// Adds Content-Disposition (inline for the shown types, else an attachment named `name` in
// RFC 5987 form), Content-Security-Policy: sandbox and X-Content-Type-Options: nosniff.
void addBrowserHeaders(std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view name);

// `text` percent-encoded except for the characters RFC 5987 leaves as they are.
std::string encodeExtValue(std::string_view text);

}  // namespace transfercore::web
