#include "upload/UploadFiles.hpp"

#include "config.h"
#include "platform/Sys.hpp"
#include "platform/Text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace transfercore::uploadfiles {

namespace {

std::atomic<std::size_t> buffersInUse{0};
std::atomic<std::int64_t> drainMillis{defaultDrainLimit.count()};

// The committed count: exactly this many decimal digits and a line end, so that every update
// is one write of the same size in the same place.
constexpr std::size_t recordDigits = 20;

std::string nameOf(const std::string& id, std::string_view suffix) {
    return id + std::string(suffix);
}

// Opens a staging item relative to the staging folder. O_NOFOLLOW: a link planted there is
// refused, never followed; O_NONBLOCK: a FIFO planted there cannot stall the worker.
UniqueFd openItem(int staging, const std::string& name, int flags) {
    return UniqueFd(
        ::openat(staging, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
}

bool isPlainFile(int fd) {
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> readSmall(int staging, const std::string& name, std::size_t limit) {
    const UniqueFd fd = openItem(staging, name, O_RDONLY);
    if (!fd || !isPlainFile(fd.get())) return std::nullopt;
    std::string out(limit, '\0');
    std::size_t have = 0;
    while (have < limit) {
        const ssize_t n = ::read(fd.get(), out.data() + have, limit - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return out;
}

std::optional<std::int64_t> readCommitted(int staging, const std::string& id) {
    const auto record = readSmall(staging, nameOf(id, haveSuffix), recordDigits + 1);
    if (!record) return std::nullopt;
    // A record that cannot be read as a count claims nothing: the upload starts again rather
    // than trusting bytes it cannot vouch for.
    const auto count = text::parseInt64(std::string_view(*record).substr(0, recordDigits));
    if (record->size() != recordDigits + 1 || !count || *count < 0) return 0;
    return count;
}

}  // namespace

StreamBuffer::StreamBuffer() {
    std::size_t size = largeSize;
    if (buffersInUse.fetch_add(largeSize) + largeSize <= budget) {
        budgeted_ = true;
    } else {
        buffersInUse.fetch_sub(largeSize);
        size = smallSize;
    }
    // Not prefaulted: a piece that never arrives must not cost its memory.
    void* memory =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        if (budgeted_) buffersInUse.fetch_sub(largeSize);
        budgeted_ = false;
        return;
    }
    data_ = static_cast<char*>(memory);
    size_ = size;
}

StreamBuffer::~StreamBuffer() {
    if (data_ != nullptr) ::munmap(data_, size_);
    if (budgeted_) buffersInUse.fetch_sub(largeSize);
}

UniqueFd openStaging(const std::filesystem::path& folder, Create create) {
    const std::filesystem::path staging = folder / stagingFolderName;
    if (create == Create::yes) {
        // Links on the way to the upload folder are the user's choice; only the staging
        // folder itself must be a real folder.
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        if (::mkdir(staging.c_str(), 0777) != 0 && errno != EEXIST) return UniqueFd(-1);
    }
    return UniqueFd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Staged staged(int staging, const std::string& id) {
    struct stat info;
    if (::fstatat(staging, nameOf(id, partSuffix).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
        return {};
    }
    Staged out;
    out.part = true;
    out.onDisk = static_cast<std::int64_t>(info.st_size);
    // The record can never claim more than the file holds: after a power cut the file may have
    // lost bytes that the record still counts.
    const auto record = readCommitted(staging, id);
    out.committed = record ? std::min(*record, out.onDisk) : out.onDisk;
    return out;
}

bool isStaged(int staging, const std::string& id) {
    struct stat info;
    return ::fstatat(staging, nameOf(id, partSuffix).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode);
}

std::optional<std::string> savedName(int staging, const std::string& id) {
    auto name = readSmall(staging, nameOf(id, doneSuffix), 4096);
    if (!name || name->empty()) return std::nullopt;
    return name;
}

bool recordCommitted(int staging, const std::string& id, std::int64_t committed) {
    const UniqueFd fd = openItem(staging, nameOf(id, haveSuffix), O_WRONLY | O_CREAT);
    if (!fd || !isPlainFile(fd.get())) return false;
    char record[recordDigits + 2];
    std::snprintf(record, sizeof record, "%020lld\n", static_cast<long long>(committed));
    return ::pwrite(fd.get(), record, recordDigits + 1, 0) == recordDigits + 1;
}

bool recordSaved(int staging, const std::string& id, const std::string& name) {
    // The temporary name ends like the record, so the stale cleanup takes it too.
    const std::string temporary = id + ".tmp" + std::string(doneSuffix);
    UniqueFd fd = openItem(staging, temporary, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd && errno == ELOOP) {
        ::unlinkat(staging, temporary.c_str(), 0);
        fd = openItem(staging, temporary, O_WRONLY | O_CREAT | O_TRUNC);
    }
    if (!fd || !isPlainFile(fd.get()) || !sys::writeAll(fd.get(), name.data(), name.size())) {
        return false;
    }
    return ::renameat(staging, temporary.c_str(), staging, nameOf(id, doneSuffix).c_str()) == 0;
}

void removeRecord(int staging, const std::string& id, std::string_view suffix) {
    ::unlinkat(staging, nameOf(id, suffix).c_str(), 0);
}

bool cutBackTaken(int part, std::int64_t committed) {
    struct stat info;
    if (::fstat(part, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (info.st_size <= committed) return true;
    return ::ftruncate(part, static_cast<off_t>(committed)) == 0;
}

bool takeForWriting(int part) {
    // flock() belongs to the open file, so it holds against this process's other opens too,
    // and it goes with the descriptor, also when the process is killed.
    for (;;) {
        if (::flock(part, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool cutBack(int staging, const std::string& id, std::int64_t committed) {
    const UniqueFd fd = openItem(staging, nameOf(id, partSuffix), O_WRONLY);
    if (!fd) return true;
    if (!takeForWriting(fd.get())) return true;  // a piece is arriving in another process
    return cutBackTaken(fd.get(), committed);
}

UniqueFd openPart(int staging, const std::string& id) {
    UniqueFd fd = openItem(staging, nameOf(id, partSuffix), O_WRONLY | O_CREAT);
    if (fd && !isPlainFile(fd.get())) return UniqueFd(-1);
    return fd;
}

bool writeAt(int fd, const char* data, std::size_t size, std::int64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

void startWriteBack([[maybe_unused]] int fd, [[maybe_unused]] std::int64_t offset,
                    [[maybe_unused]] std::int64_t size) {
#if PELLORIN_HAVE_SYNC_FILE_RANGE
    // The disk works while the next piece crosses the network, so the flush after the last
    // piece is short.
    if (size > 0) {
        ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WRITE);
    }
#endif
}

void flushEarly(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
#if PELLORIN_HAVE_FDATASYNC
    if (fd) ::fdatasync(fd.get());
#else
    if (fd) ::fsync(fd.get());
#endif
}

std::chrono::milliseconds drainLimit() {
    return std::chrono::milliseconds(drainMillis.load());
}

void setDrainLimit(std::chrono::milliseconds limit) {
    drainMillis.store(limit.count());
}

MoveResult moveByLinking(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) {
        return errno == EEXIST ? MoveResult::destinationExists : MoveResult::failed;
    }
    // The file is in place under its new name; a staging name left behind would only be
    // cleaned up as stale later.
    ::unlink(from.c_str());
    return MoveResult::moved;
}

MoveResult moveWithoutReplacing(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
#if PELLORIN_HAVE_RENAMEX_NP
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return MoveResult::moved;
    if (errno == EEXIST) return MoveResult::destinationExists;
    if (errno != ENOTSUP && errno != EINVAL) return MoveResult::failed;
#elif PELLORIN_HAVE_RENAMEAT2
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return MoveResult::moved;
    }
    if (errno == EEXIST) return MoveResult::destinationExists;
    // Older kernels and some file systems (network ones, for example) do not know the flag.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return MoveResult::failed;
#endif
    return moveByLinking(from, to);
}

std::optional<std::int64_t> freeSpace(const std::filesystem::path& location) {
    struct statvfs info;
    if (::statvfs(location.c_str(), &info) != 0) return std::nullopt;
    const auto blocks = static_cast<unsigned long long>(info.f_bavail);
    const auto blockSize = static_cast<unsigned long long>(info.f_frsize);
    constexpr auto most = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    if (blockSize != 0 && blocks > most / blockSize)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(blocks * blockSize);
}

}  // namespace transfercore::uploadfiles
