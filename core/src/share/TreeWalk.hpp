// Internal to TransferCore. The walk of GET /api/tree, one entry at a time: for answers that
// take every folder and file below a folder but cannot be built as one JSON text (a folder
// sent as one archive). Read-only, on the caller's thread.
#pragma once

#include "share/Scan.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace transfercore::share {

struct WalkedEntry {
    std::string name;      // below the walked folder: its names joined with "/"
    std::string location;  // resolved, relative to the shared folder; no link on the way
    bool folder = false;
    std::int64_t size = 0;      // a file's
    std::int64_t modified = 0;  // milliseconds since 1970
};

// Visits every folder and regular file below the folder `name` in the open folder `parent`
// (resolved location `folder`) by the tree's rules: depth-first in name order, hidden names
// left out, links followed only to places inside the shared folder, every real folder once,
// down to treeDepthLimit levels. A folder is visited before what it holds. FIFOs, devices and
// sockets, and files whose attributes cannot be read, are left out. `keep`, when given, picks
// the names of the walked folder's own entries that are walked. `visit` gives false to end
// the walk at once.
void walkTree(const Root& root, int parent, const std::string& name, const std::string& folder,
              const std::function<bool(const WalkedEntry&)>& visit,
              const std::function<bool(const std::string&)>& keep = {});

}  // namespace transfercore::share
