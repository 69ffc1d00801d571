#include "platform/Beneath.hpp"

#include "config.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#if PELLORIN_HAVE_OPENAT2
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace transfercore::beneath {

namespace {

// Folders along the way are only searched, never read, so they need no read permission.
#if PELLORIN_HAVE_O_PATH
constexpr int searchFlags = O_PATH;
#elif defined(O_SEARCH)
constexpr int searchFlags = O_SEARCH;
#else
constexpr int searchFlags = O_RDONLY;
#endif

std::atomic<bool> walkForced{false};

bool wellFormed(std::string_view path) {
    if (path.empty()) return true;
    for (;;) {
        const auto slash = path.find('/');
        const std::string_view component = path.substr(0, slash);
        if (component.empty() || component == "." || component == ".." ||
            component.find('\0') != std::string_view::npos) {
            return false;
        }
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

#if PELLORIN_HAVE_O_PATH
// With O_PATH | O_NOFOLLOW the system hands out the link itself rather than refusing it; a
// link at the end must be refused like one on the way.
UniqueFd refuseLink(UniqueFd fd, int flags) {
    if (!fd || (flags & O_PATH) == 0 || (flags & O_DIRECTORY) != 0) return fd;
    struct stat info;
    if (::fstat(fd.get(), &info) == 0 && S_ISLNK(info.st_mode)) {
        errno = ELOOP;
        return UniqueFd();
    }
    return fd;
}
#else
UniqueFd refuseLink(UniqueFd fd, int) {
    return fd;
}
#endif

UniqueFd walk(int root, std::string_view path, int flags) {
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (path.empty()) return UniqueFd(::openat(root, ".", flags));
    UniqueFd current;
    int at = root;
    for (;;) {
        const auto slash = path.find('/');
        const std::string name(path.substr(0, slash));
        if (slash == std::string_view::npos) return UniqueFd(::openat(at, name.c_str(), flags));
        current.reset(
            ::openat(at, name.c_str(), searchFlags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!current) return current;
        at = current.get();
        path.remove_prefix(slash + 1);
    }
}

#if PELLORIN_HAVE_OPENAT2
std::atomic<bool> kernelMissing{false};

// Tries the kernel's own check. Nothing when the answer must come from the walk instead.
std::optional<UniqueFd> openInKernel(int root, std::string_view path, int flags) {
    if (kernelMissing.load(std::memory_order_relaxed)) return std::nullopt;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string text = path.empty() ? std::string(".") : std::string(path);
    // EAGAIN: a rename or mount elsewhere raced the lookup; a few tries, then the walk.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root, text.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        switch (errno) {
            case EAGAIN:
            case EINTR:
                continue;
            case ENOSYS:  // an older kernel, or a filter that hides the call: for good
                kernelMissing.store(true, std::memory_order_relaxed);
                return std::nullopt;
            case EPERM:  // a container's filter may refuse it: this call only
                return std::nullopt;
            default:
                return UniqueFd();
        }
    }
    return std::nullopt;
}
#endif

}  // namespace

UniqueFd openRoot(const std::string& path) {
    return UniqueFd(::open(path.c_str(), searchFlags | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd open(int root, std::string_view path, int flags) {
    if (!wellFormed(path)) {
        errno = EINVAL;
        return UniqueFd();
    }
#if PELLORIN_HAVE_OPENAT2
    if (!walkForced.load(std::memory_order_relaxed)) {
        if (std::optional<UniqueFd> fd = openInKernel(root, path, flags)) {
            return refuseLink(std::move(*fd), flags);
        }
    }
#endif
    return refuseLink(walk(root, path, flags), flags);
}

std::optional<Parent> openParent(int root, std::string_view path) {
    if (!wellFormed(path)) {
        errno = EINVAL;
        return std::nullopt;
    }
    if (path.empty()) {
        UniqueFd fd = open(root, path, searchFlags | O_DIRECTORY);
        if (!fd) return std::nullopt;
        return Parent{std::move(fd), "."};
    }
    const auto slash = path.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    UniqueFd fd = open(root, folder, searchFlags | O_DIRECTORY);
    if (!fd) return std::nullopt;
    return Parent{std::move(fd), std::string(name)};
}

bool status(int root, std::string_view path, struct stat& info) {
    const std::optional<Parent> parent = openParent(root, path);
    if (!parent) return false;
    if (::fstatat(parent->folder.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        errno = ELOOP;
        return false;
    }
    return true;
}

bool refusedLink(int error) {
    // ELOOP on Linux and macOS, EMLINK on FreeBSD, EFTYPE on NetBSD; EXDEV when openat2 saw a
    // way out of the root.
#if defined(EFTYPE)
    if (error == EFTYPE) return true;
#endif
    return error == ELOOP || error == EMLINK || error == EXDEV;
}

void forceWalk(bool walk) {
    walkForced.store(walk, std::memory_order_relaxed);
}

}  // namespace transfercore::beneath
