// Internal to TransferCore. System calls wrapped once: secure random bytes, errno texts, path
// forms and the few facts about this computer that the server shows.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace transfercore::sys {

// Fills `buffer` from the operating system's cryptographically secure source (getrandom where
// there is one, else arc4random_buf). Aborts if the source is unavailable: tokens and codes must
// never come from anything weaker.
void secureRandom(void* buffer, std::size_t size);

// A number drawn uniformly from 0 to `bound` - 1 (bound > 0), without modulo bias.
std::uint32_t uniformRandom(std::uint32_t bound);

// strerror text of `error`, thread-safe.
std::string errnoText(int error);

// The location made absolute (against the current directory) with "." and ".." removed
// lexically and no trailing slash (except for "/" itself). The disk is not consulted.
std::filesystem::path standardized(const std::filesystem::path& location);

// The last path component as a file manager shows it: "Pictures" for /home/me/Pictures, "/"
// for the root.
std::string lastComponent(const std::filesystem::path& location);

// Writes every byte of `data` to `fd`, continuing partial writes and retrying EINTR. False when
// a write moves nothing or fails (disk full, file too large...).
bool writeAll(int fd, const char* data, std::size_t size);

// Flushes `fd` to the disk itself (F_FULLFSYNC where there is one: on macOS fsync stops at the
// drive's cache), retrying EINTR.
bool syncToDisk(int fd);

// Flushes a folder's entries (a rename or a new name in it) to the disk.
bool syncFolder(const std::filesystem::path& folder);

// The modification and status-change times of an entry, whichever name the system gives them.
const struct timespec& modificationTime(const struct stat& info);
const struct timespec& changeTime(const struct stat& info);

// True when something exists at `location` and is a folder, following links.
bool isFolder(const std::filesystem::path& location);

// The user-visible name of this computer: PRETTY_HOSTNAME of /etc/machine-info when set, else
// the host name.
std::string computerName();

// The processors this process may run on (its affinity mask where the system has one, as under
// taskset or a container's CPU set), at least 1.
unsigned usableCores();

// Hands memory that was freed back to the system, where the allocator keeps it otherwise (the
// per-thread pools of glibc, through malloc_trim); nothing elsewhere. For after answers that needed
// a lot at once.
void giveBackFreedMemory();

}  // namespace transfercore::sys
