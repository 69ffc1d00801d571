/*
 * Gives the rest of the library one form of system calls that differ between platforms or need
 * care with partial results and interruptions. The PELLORIN_HAVE_ switches choose the variant at
 * compile time. uniformRandom() draws from secureRandom() and syncFolder() flushes through
 * syncToDisk(); no state is kept between calls. Failed writes and flushes return false, lookups
 * fall back to a usable value, and a failing getrandom() ends the process.
 */
#include "platform/Sys.hpp"

#include "config.h"

#if PELLORIN_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#if PELLORIN_HAVE_MALLOC_TRIM
#include <malloc.h>
#endif

#if PELLORIN_HAVE_GETRANDOM
#include <sys/random.h>
#endif

namespace transfercore::sys {

void secureRandom(void* buffer, std::size_t size) {
#if PELLORIN_HAVE_GETRANDOM
    auto* bytes = static_cast<unsigned char*>(buffer);
    // getrandom() may deliver fewer bytes than asked for, so each pass fills what remains; a
    // signal only causes another try.
    while (size > 0) {
        const ssize_t n = ::getrandom(bytes, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
#elif PELLORIN_HAVE_ARC4RANDOM_BUF
    ::arc4random_buf(buffer, size);
#else
#error "no secure random source: neither getrandom nor arc4random_buf"
#endif
}

std::uint32_t uniformRandom(std::uint32_t bound) {
    // Reject the top sliver of the 32-bit range that would favour small values.
    const std::uint32_t limit = static_cast<std::uint32_t>(-bound) % bound;
    for (;;) {
        std::uint32_t value;
        secureRandom(&value, sizeof value);
        // `limit` is 2^32 modulo `bound`, and values below it are drawn again. For a bound of 10
        // it is 6: the 4,294,967,290 values left are a multiple of 10, so each remainder is
        // equally likely.
        if (value >= limit) return value % bound;
    }
}

std::string errnoText(int error) {
    char buffer[256] = {};
#if PELLORIN_HAVE_GNU_STRERROR_R
    // The GNU form may return a fixed string and leave the buffer untouched, so its result is what
    // counts; the POSIX form below fills the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
#else
    ::strerror_r(error, buffer, sizeof buffer);
    return buffer;
#endif
}

std::filesystem::path standardized(const std::filesystem::path& location) {
    std::error_code ignored;
    std::filesystem::path absolute =
        location.is_absolute() ? location : std::filesystem::absolute(location, ignored);
    // absolute() yields an empty path when it fails, for instance because the current directory is
    // gone; the location is then used as given.
    if (absolute.empty()) absolute = location;
    // Normalizing keeps a trailing slash: "/home/me/../x/" becomes "/home/x/", and the loop below
    // makes it "/home/x".
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string lastComponent(const std::filesystem::path& location) {
    std::string text = location.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == "/") return text;
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Part of the data may already be written by now. Treating a write of zero bytes as a
            // failure keeps the loop from spinning.
            return false;
        }
    }
    return true;
}

bool syncToDisk(int fd) {
#if PELLORIN_HAVE_F_FULLFSYNC
    // fsync() only when the file system does not take F_FULLFSYNC (some network ones).
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    for (;;) {
        if (::fsync(fd) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = syncToDisk(fd);
    ::close(fd);
    return synced;
}

const struct timespec& modificationTime(const struct stat& info) {
#if PELLORIN_HAVE_STAT_MTIM
    return info.st_mtim;
#else
    return info.st_mtimespec;
#endif
}

const struct timespec& changeTime(const struct stat& info) {
#if PELLORIN_HAVE_STAT_MTIM
    return info.st_ctim;
#else
    return info.st_ctimespec;
#endif
}

bool isFolder(const std::filesystem::path& location) {
    struct stat info;
    return ::stat(location.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

unsigned usableCores() {
#if PELLORIN_HAVE_SCHED_GETAFFINITY
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails where the kernel's mask is larger than cpu_set_t; the count below then stands in.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    // hardware_concurrency() returns 0 when it cannot tell.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string computerName() {
    std::ifstream machineInfo("/etc/machine-info");
    std::string line;
    while (std::getline(machineInfo, line)) {
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string value = line.substr(key.size());
        // The length test keeps a lone quote from counting as both ends of a pair. Only the quotes
        // go; backslash escapes inside stay as they are.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) return value;
    }
    // The last byte stays zero, because a host name cut to fit need not be terminated.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "Computer";
}

void giveBackFreedMemory() {
#if PELLORIN_HAVE_MALLOC_TRIM
    ::malloc_trim(0);
#endif
}

}  // namespace transfercore::sys
