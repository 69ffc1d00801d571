// Preloaded into a test process to give it the socket semantics of macOS and the BSDs on Linux:
// an accepted socket takes over its listener's O_NONBLOCK, and sendfile() does not exist (it
// fails as Linux's does for a file it cannot send, so the server falls back to copying).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

int inheritNonBlocking(int listener, int fd) {
    if (fd >= 0 && (::fcntl(listener, F_GETFL) & O_NONBLOCK) != 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
}

}  // namespace

extern "C" {

int accept(int listener, sockaddr* address, socklen_t* length) {
    static const auto real = next<int (*)(int, sockaddr*, socklen_t*)>("accept");
    return inheritNonBlocking(listener, real(listener, address, length));
}

int accept4(int listener, sockaddr* address, socklen_t* length, int flags) {
    static const auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
    return inheritNonBlocking(listener, real(listener, address, length, flags));
}

ssize_t sendfile(int, int, off_t*, size_t) {
    errno = EINVAL;
    return -1;
}

ssize_t sendfile64(int, int, off64_t*, size_t) {
    errno = EINVAL;
    return -1;
}

// Lets the test tell that it runs with the shim.
int pellorinAcceptShimLoaded() {
    return 1;
}
}
