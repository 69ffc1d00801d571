#include "upload/UploadFiles.hpp"

#include "platform/Sys.hpp"

#include "transfercore/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace transfercore::uploadfiles {

PieceBuffer::PieceBuffer(std::size_t size) {
    if (size == 0) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t mapped = (size + page - 1) / page * page;
    // Faulting the pages in all at once is cheaper than one fault per page inside recv().
#if defined(MAP_POPULATE)
    constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;
#else
    constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#endif
    void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (memory == MAP_FAILED) return;
    data_ = static_cast<char*>(memory);
    size_ = size;
    mapped_ = mapped;
}

PieceBuffer::~PieceBuffer() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
}

AppendResult appendPiece(const std::filesystem::path& file, const char* data, std::size_t size,
                         std::int64_t offset, bool finish) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return AppendResult::cannotOpen;

    bool ok = sys::writeAll(fd.get(), data, size);
    if (ok && finish) ok = sys::syncToDisk(fd.get());
#if defined(SYNC_FILE_RANGE_WRITE)
    // Start writing this piece to the disk now, without waiting for it, so the disk works
    // while the next piece crosses the network and the flush after the last piece is short.
    if (ok && !finish && size > 0) {
        ::sync_file_range(fd.get(), static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WRITE);
    }
#endif
    if (!ok) {
        // Whatever part of the piece made it in goes again: a piece is stored whole or not at
        // all, and the phone resends it from the count it is told.
        if (::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) {
            ::truncate(file.c_str(), static_cast<off_t>(offset));
        }
        return AppendResult::writeFailed;
    }
    return AppendResult::stored;
}

void flushEarly(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) ::fdatasync(fd.get());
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
#if defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return MoveResult::moved;
    if (errno == EEXIST) return MoveResult::destinationExists;
    if (errno != ENOTSUP && errno != EINVAL) return MoveResult::failed;
#elif defined(RENAME_NOREPLACE)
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
