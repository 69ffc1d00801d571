// bench-sendfile FOLDER: the floor a file download on this machine cannot beat. A loopback
// server that does nothing but the unavoidable: accept, read the request head, open the file
// the target names below FOLDER, write a minimal 200 (or 206 for "Range: bytes=N-") head with
// Content-Length, and sendfile() the rest in as few calls as the kernel allows, then close.
// It trusts its client (no checks on the path, one request per connection): only the
// benchmark talks to it. Prints "port N" and serves until killed; a thread per connection, so
// that several clients at once measure the kernel rather than this loop.
#include "transfercore/UniqueFd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using transfercore::UniqueFd;

bool sendAll(int fd, const std::string& text, int flags) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The value of "Range: bytes=N-" in `head`, or -1 when there is none.
long long rangeStart(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\nrange: bytes=");
    if (at == std::string::npos) return -1;
    return std::atoll(lower.c_str() + at + 15);
}

void serve(UniqueFd socket, const std::string& folder) {
    std::string head;
    char buffer[8192];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto targetBegin = head.find(' ');
    const auto targetEnd = head.find(' ', targetBegin + 1);
    if (targetBegin == std::string::npos || targetEnd == std::string::npos) return;
    std::string path = folder;
    path.append(head, targetBegin, targetEnd - targetBegin);
    path[folder.size()] = '/';

    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0) {
        sendAll(socket.get(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0);
        return;
    }
    const long long size = info.st_size;
    const long long range = rangeStart(head);
    const bool partial = range >= 0;
    const long long start = partial ? std::min(range, size) : 0;
    std::string answer = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    answer.append("Content-Length: ").append(std::to_string(size - start));
    if (partial) {
        answer.append("\r\nContent-Range: bytes ")
            .append(std::to_string(start))
            .append("-")
            .append(std::to_string(size - 1))
            .append("/")
            .append(std::to_string(size));
    }
    answer.append("\r\nConnection: close\r\n\r\n");
    if (!sendAll(socket.get(), answer, MSG_MORE)) return;
    off_t position = start;
    while (position < size) {
        const ssize_t n = ::sendfile(socket.get(), file.get(), &position,
                                     static_cast<std::size_t>(size - position));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-sendfile FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    std::signal(SIGPIPE, SIG_IGN);  // sendfile() to a client that left must fail, not kill us
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), 1024) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "bench-sendfile: cannot listen on loopback\n");
        return 1;
    }
    std::printf("port %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        UniqueFd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket) continue;
        std::thread(serve, std::move(socket), folder).detach();
    }
}
