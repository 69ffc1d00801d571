// Benchmark phone: uploads SOURCE to a server in pieces (16 MiB by default), one connection per
// piece as the phone does, with the file's bytes going straight from the page cache to the
// socket (sendfile) so that the client costs as little as possible. Prints the seconds from the
// first piece to the "done" answer (which comes after the server's fsync).
//
//   upload_client [--host IPV4] [--expect] [--page] [--webdav PREFIX] PORT TOKEN SOURCE NAME
//                 [PIECE]
//
// --host      the server's address (loopback by default)
// --expect    every piece asks "Expect: 100-continue" and waits for the interim answer before
//             its body, as a phone that wants a refusal before it spends the bytes
// --page      the pieces go as the browser page sends them: its header, no 100-continue, one
//             connection kept for piece after piece (a new one only where the server closes),
//             Nagle off as browsers have it
// --webdav    the same pieces as WebDAV PUTs of PREFIX/NAME.OFFSET to a plain web server (the
//             token is ignored), for a side-by-side figure of the transport alone
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

int connectTo(const std::string& host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) fail("bad address " + host);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("cannot connect");
    }
    return fd;
}

// `more`: the body follows at once, so the head may wait in the kernel to share its packet. A
// head that waits for "100 Continue" must go at once: held back, it sat until the kernel's
// 200 ms cork timer let it go, a stall per piece that no phone has.
void sendText(int fd, const std::string& text, bool more) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, more ? MSG_MORE : 0);
        if (n <= 0) fail("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

// Reads up to the end of one answer's head: the interim "100 Continue" (or a refusal).
std::string receiveHead(int fd) {
    std::string head;
    char c;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1) break;
        head += c;
    }
    return head;
}

// One whole answer: its head and the body its Content-Length gives.
std::string receiveAnswer(int fd) {
    std::string answer = receiveHead(fd);
    const auto at = answer.find("\r\nContent-Length: ");
    if (at == std::string::npos) return answer;
    std::size_t left = std::strtoul(answer.c_str() + at + 18, nullptr, 10);
    char buffer[4096];
    while (left > 0) {
        const ssize_t n = ::recv(fd, buffer, std::min(left, sizeof buffer), 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
    }
    return answer;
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
    std::string host = "127.0.0.1";
    bool expect = false;
    bool page = false;
    std::string webdav;
    int first = 1;
    for (; first < argc && std::string(argv[first]).rfind("--", 0) == 0; ++first) {
        const std::string option = argv[first];
        if (option == "--expect") {
            expect = true;
        } else if (option == "--page") {
            page = true;
        } else if ((option == "--host" || option == "--webdav") && first + 1 < argc) {
            (option == "--host" ? host : webdav) = argv[++first];
        } else {
            fail("unknown option " + option);
        }
    }
    argv += first - 1;
    argc -= first - 1;
    if (argc < 5) {
        fail(
            "usage: upload_client [--host IPV4] [--expect] [--page] [--webdav PREFIX] PORT TOKEN "
            "SOURCE NAME [PIECE_BYTES]");
    }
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
    int kept = -1;
    for (std::int64_t offset = 0; offset < size || (size == 0 && offset == 0);) {
        const std::int64_t length = std::min(piece, size - offset);
        const int fd = kept >= 0 ? kept : connectTo(host, port);
        if (page && kept < 0) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        const std::string target =
            webdav.empty()
                ? "POST /api/upload?id=" + std::string(id) + "&size=" + std::to_string(size) +
                      "&offset=" + std::to_string(offset) + "&name=" + name
                : "PUT " + webdav + "/" + name + "." + std::to_string(offset);
        sendText(fd,
                 target + " HTTP/1.1\r\nHost: " + host +
                     (page ? ":" + std::to_string(port) : std::string()) +
                     "\r\nx-transfer-token: " + token +
                     "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
                     (expect && !page ? "Expect: 100-continue\r\n" : "") +
                     (page ? "x-pellorin-page: 1\r\n" : "") + "\r\n",
                 !expect || page);
        if (expect && !page) {
            const std::string interim = receiveHead(fd);
            if (interim.rfind("HTTP/1.1 100", 0) != 0) fail("no interim answer: " + interim);
        }
        off_t position = offset;
        std::int64_t left = length;
        while (left > 0) {
            const ssize_t n = ::sendfile(fd, source, &position, static_cast<std::size_t>(left));
            if (n <= 0) fail("sendfile failed");
            left -= n;
        }
        if (page) {
            last = receiveAnswer(fd);
            const bool stays = last.find("\r\nConnection: keep-alive\r\n") != std::string::npos;
            if (!stays) ::close(fd);
            kept = stays ? fd : -1;
        } else {
            last = receiveAll(fd);
            ::close(fd);
        }
        const bool accepted = webdav.empty() ? last.rfind("HTTP/1.1 200 ", 0) == 0
                                             : last.rfind("HTTP/1.1 201 ", 0) == 0 ||
                                                   last.rfind("HTTP/1.1 204 ", 0) == 0;
        if (!accepted) fail("refused: " + last);
        offset += length;
        if (size == 0) break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (webdav.empty() && last.find("\"done\":true") == std::string::npos) {
        fail("not done: " + last);
    }
    std::printf("%.6f\n", seconds);
    return 0;
}
