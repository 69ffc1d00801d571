// Internal to TransferCore. A folder of the shared folder, or some of its entries, sent to the
// browser as one ZIP archive of stored entries, with its exact length announced up front.
#pragma once

#include "share/SharedFolder.hpp"
#include "transfercore/HTTPRequest.hpp"

#include <cstddef>
#include <string>

namespace transfercore::web {

// Files and folders one archive holds at most; a folder with more is refused before any byte.
constexpr std::size_t zipEntryLimit = 100000;
// Bytes of names (in the archive and on disk) one archive holds at most, for the same reason.
constexpr std::size_t zipNameBudget = std::size_t{16} << 20;

// Answers GET /api/zip for the folder the request's "path" names: the whole folder under its
// own name, or, when "item" is given (once per name), only those entries of it. The caller
// has checked the method and the ticket; `device` is the name of the phone that took it.
void sendZip(int socket, const HTTPRequest& request, const share::SharedFolder& folder,
             const std::string& peer, const std::string& device);

}  // namespace transfercore::web
