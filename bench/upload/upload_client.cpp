// Benchmark phone: uploads SOURCE to a server on loopback in pieces (16 MiB by default), one
// connection per piece as the phone does, with the file's bytes going straight from the page
// cache to the socket (sendfile) so that the client costs as little as possible. Prints the
// seconds from the first piece to the "done" answer (which comes after the server's fsync).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "upload_client: %s\n", message.c_str());
    std::exit(1);
}

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("cannot connect");
    }
    return fd;
}

void sendText(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_MORE);
        if (n <= 0) fail("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

std::string receiveAll(int fd) {
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return answer;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) fail("usage: upload_client PORT TOKEN SOURCE NAME [PIECE_BYTES]");
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string token = argv[2];
    const int source = ::open(argv[3], O_RDONLY | O_CLOEXEC);
    if (source < 0) fail(std::string("cannot open ") + argv[3]);
    struct stat info;
    ::fstat(source, &info);
    const auto size = static_cast<std::int64_t>(info.st_size);
    const std::int64_t piece = argc > 5 ? std::atoll(argv[5]) : 16777216;
    const std::string name = argv[4];

    std::random_device random;
    char id[33];
    std::snprintf(id, sizeof id, "%08x%08x%08x%08x", random(), random(), random(), random());

    const auto start = std::chrono::steady_clock::now();
    std::string last;
    for (std::int64_t offset = 0; offset < size || (size == 0 && offset == 0);) {
        const std::int64_t length = std::min(piece, size - offset);
        const int fd = connectTo(port);
        sendText(fd, "POST /api/upload?id=" + std::string(id) + "&size=" + std::to_string(size) +
                         "&offset=" + std::to_string(offset) + "&name=" + name +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-transfer-token: " + token +
                         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
        off_t position = offset;
        std::int64_t left = length;
        while (left > 0) {
            const ssize_t n = ::sendfile(fd, source, &position, static_cast<std::size_t>(left));
            if (n <= 0) fail("sendfile failed");
            left -= n;
        }
        last = receiveAll(fd);
        ::close(fd);
        if (last.rfind("HTTP/1.1 200 ", 0) != 0) fail("refused: " + last);
        offset += length;
        if (size == 0) break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (last.find("\"done\":true") == std::string::npos) fail("not done: " + last);
    std::printf("%.6f\n", seconds);
    return 0;
}
