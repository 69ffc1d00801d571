// Internal to TransferCore. The names the upload exchange puts on disk: which upload ids are
// harmless as file names, the plain file name a phone's name turns into, a free name in the
// upload folder, and how many bytes of an upload are already on disk. None keeps state or
// takes a lock; all may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace transfercore::uploadnames {

// Every free name is looked for among this many numbered candidates before falling back to a
// random one.
constexpr std::size_t candidateLimit = 10000;

// True exactly when `text` is 16 to 64 characters, each one of "0123456789abcdef".
bool isUploadID(std::string_view text);

// The phone's file name as one plain file name: only the part after the last "/", control
// characters, ":", "\" and the invisible characters that reorder text (text::layoutControlAt)
// turned into "_", no leading dots or surrounding white space, never empty ("file" then),
// never "." or "..". No length limit: uniqueName fits the name to its folder.
std::string safeUploadName(std::string_view name);

// The first of `name`, "base (1).ext", "base (2).ext" ... under which nothing exists in
// `folder` (links followed: a dangling link counts as free), checking at most `candidates`
// names; when all are taken, "{random UUID}-{name}" unchecked. Every candidate fits the
// folder's name limit (nameLimit): a base too long is cut between two characters, and an
// extension too (only when it would fill more than half of the name). Only a proposal:
// whatever creates the file must still refuse to replace one that appeared meanwhile.
std::string uniqueName(const std::filesystem::path& folder, std::string_view name,
                       std::size_t candidates = candidateLimit);

// `name` behind a fresh random UUID (upper-case, 8-4-4-4-12) and "-", shortened as uniqueName
// does so that the whole fits in `nameMax` bytes.
std::string randomlyPrefixed(std::string_view name, std::size_t nameMax = 255);

// The longest file name, in bytes, that `folder` takes; 255 when it cannot say.
std::size_t nameLimit(const std::filesystem::path& folder);

// The size of the item at `location` itself (a final link is not followed); 0 when it does not
// exist or cannot be read.
std::int64_t fileSize(const std::filesystem::path& location);

}  // namespace transfercore::uploadnames
