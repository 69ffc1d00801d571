// Internal to TransferCore. Logical paths (the phone's names for things in the shared folder)
// and the confinement test that keeps every location the reading endpoints touch inside the
// shared folder, whatever symbolic links it passes through. Pure functions over path text,
// apart from reading the file system to resolve links.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transfercore::paths {

// The phone's `path` parameter split into its non-empty components, and their "/"-joined
// text (the empty string for the shared folder itself).
struct LogicalPath {
    std::vector<std::string> components;
    std::string text;
};

// Splits `parameter` at every "/" and drops empty components. Nothing when a component begins
// with "." (".", ".." and every hidden name) or holds a NUL byte, which no name on disk can.
std::optional<LogicalPath> parseLogical(std::string_view parameter);

// `folder`/`name`, without doubling the slash when `folder` is the file-system root.
std::string join(std::string_view folder, std::string_view name);

// The logical path of `name` inside the folder whose logical path is `folder`.
std::string joinLogical(std::string_view folder, std::string_view name);

// The most components (non-empty, between slashes) a location may have to be resolved at all.
// Deeper locations are refused outright, so what one request costs stays bounded whatever the
// phone sends: no folder in a shared folder is nested that deep.
constexpr std::size_t maxComponents = 256;

// `location` (absolute) with every symbolic link along it resolved, as far as it exists: the
// part that exists is resolved by the system, and the part that does not (a dangling link's
// name among it) is appended as written. Nothing when resolution fails for another reason (a
// link loop, a folder that may not be searched, a path too long), the location has more than
// maxComponents components, or the unresolved part holds "." or "..", whose meaning depends on
// folders that are not there. Iterative: a few system resolutions whatever the depth.
std::optional<std::string> resolveLinks(const std::string& location);

// True when the resolved path `resolved` is `rootPath` itself or lies below it. A sibling
// whose name merely begins with the root's name (/srv/share2 for /srv/share) is outside.
bool isWithin(std::string_view rootPath, std::string_view resolved);

// `resolved` (which isWithin `rootPath`) relative to the root: "" for the root itself, else
// the components below it joined with "/".
std::string_view relativeTo(std::string_view rootPath, std::string_view resolved);

// The confinement test: `location` with its links resolved, when that lies in the shared
// folder `rootPath` (itself resolved); nothing otherwise.
std::optional<std::string> inside(std::string_view rootPath, const std::string& location);

// A modification time in whole milliseconds since 1970, the fraction dropped toward zero and
// clamped to the signed 64-bit range.
std::int64_t milliseconds(const struct timespec& time);

}  // namespace transfercore::paths
