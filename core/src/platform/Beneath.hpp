// Internal to TransferCore. Opening things beneath a folder held open as a descriptor, so that
// no symbolic link is followed on the way and nothing above the folder can be reached, however
// the names along the path are swapped meanwhile. On Linux the kernel checks this in one call
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); elsewhere, or where that call is missing
// or refused, the path is walked one component at a time with O_NOFOLLOW.
#pragma once

#include "transfercore/UniqueFd.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace transfercore::beneath {

// Opens the folder at `path` (absolute, links allowed) for use as the root of the calls below:
// O_DIRECTORY | O_CLOEXEC, and O_PATH on Linux so that a folder that may be searched but not read
// still works. Invalid when it cannot be opened (errno set).
UniqueFd openRoot(const std::string& path);

// Opens `path` beneath `root` with the open `flags` (O_CLOEXEC and O_NOFOLLOW are added).
// `path` is relative: components joined by single slashes, none of them empty, "." or "..";
// the empty path is the root itself. No component, the last one included, may be a symbolic
// link. Invalid on failure, with errno set: ELOOP (or the system's equivalent) for a link on
// the way, EXDEV for a way out, EINVAL for a path not of that form, else what open gives.
UniqueFd open(int root, std::string_view path, int flags);

// The folder holding the last component of `path`, opened beneath `root` for lookups and
// opens relative to it (not for reading its entries), and that component's name: "." with
// the root itself for the empty path.
struct Parent {
    UniqueFd folder;
    std::string name;
};
std::optional<Parent> openParent(int root, std::string_view path);

// The status of what sits at `path` beneath `root`, not following links; false (errno set)
// when it cannot be read or any component, the last one included, is a link.
bool status(int root, std::string_view path, struct stat& info);

// True when `error` (an errno of an open with O_NOFOLLOW) says a link was met and refused.
bool refusedLink(int error);

// For tests: makes every call walk the path component by component (true) or use the kernel's
// check where there is one (false, the default). Any thread.
void forceWalk(bool walk);

}  // namespace transfercore::beneath
