// bench-fetch: a lean HTTP/1.1 client for side-by-side measurements on loopback. It receives
// into one large page-aligned buffer per connection and throws the bytes away, so that the
// client is never what limits a fast server.
//
//   bench-fetch --port P --target T [--header "Name: value"]... [--clients N] [--repeat R]
//     Every repeat starts N connections at once (a "{}" in T becomes the client's number),
//     each fetching T once; prints "best S median S bytes B" (seconds of the slowest client
//     of a repeat; B the body bytes of one repeat). Fails unless every answer is a 2xx whose
//     body is exactly its Content-Length.
//   bench-fetch ... --requests K
//     As above, but every repeat makes K requests, each on a new connection, shared out among
//     the N clients as each becomes free; a "{}" in T becomes the request's number 0..K-1.
//   bench-fetch --free-port
//     Prints a loopback port that nothing listens on now.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t bufferSize = std::size_t{4} << 20;

struct Options {
    int port = 0;
    std::string target;
    std::vector<std::string> headers;
    int clients = 1;
    int repeat = 1;
    int requests = 0;  // 0: one request per client
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench-fetch: %s\n", message.c_str());
    std::exit(1);
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("cannot connect to port " + std::to_string(port));
    }
    return fd;
}

// Fetches `target` once; gives the body's length, checked against its Content-Length.
long long fetch(const Options& options, const std::string& target, char* buffer) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& header : options.headers) request += header + "\r\n";
    request += "Connection: close\r\n\r\n";
    const int fd = connectLoopback(options.port);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        fail("send failed");
    }
    std::string head;
    long long body = 0;
    bool inBody = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, bufferSize, 0);
        if (n < 0) fail("recv failed");
        if (n == 0) break;
        if (inBody) {
            body += n;
            continue;
        }
        head.append(buffer, static_cast<std::size_t>(n));
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body = static_cast<long long>(head.size() - end - 4);
        head.resize(end);
        inBody = true;
    }
    ::close(fd);
    if (!inBody || head.compare(0, 10, "HTTP/1.1 2") != 0) fail("bad answer for " + target);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto length = lower.find("\r\ncontent-length:");
    if (length != std::string::npos && std::atoll(lower.c_str() + length + 17) != body) {
        fail("short body for " + target);
    }
    return body;
}

std::string targetFor(const std::string& pattern, int client) {
    std::string target = pattern;
    if (const auto mark = target.find("{}"); mark != std::string::npos) {
        target.replace(mark, 2, std::to_string(client));
    }
    return target;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        fail("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--free-port") {
            std::printf("%d\n", freePort());
            return 0;
        }
        if (i + 1 >= argc) fail("missing value for " + std::string(arg));
        const char* value = argv[++i];
        if (arg == "--port") {
            options.port = std::atoi(value);
        } else if (arg == "--target") {
            options.target = value;
        } else if (arg == "--header") {
            options.headers.emplace_back(value);
        } else if (arg == "--clients") {
            options.clients = std::max(1, std::atoi(value));
        } else if (arg == "--requests") {
            options.requests = std::max(0, std::atoi(value));
        } else if (arg == "--repeat") {
            options.repeat = std::max(1, std::atoi(value));
        } else {
            fail("unknown option " + std::string(arg));
        }
    }
    if (options.port <= 0 || options.target.empty()) fail("--port and --target are needed");

    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::vector<std::unique_ptr<char, Free>> buffers;
    for (int c = 0; c < options.clients; ++c) {
        buffers.emplace_back(static_cast<char*>(std::aligned_alloc(4096, bufferSize)));
        std::memset(buffers.back().get(), 0, bufferSize);  // fault the pages in before timing
    }

    std::vector<double> seconds;
    long long bytes = 0;
    for (int r = 0; r < options.repeat; ++r) {
        std::atomic<long long> total{0};
        std::atomic<int> nextRequest{0};
        std::barrier start(options.clients + 1);
        std::vector<std::thread> clients;
        for (int c = 0; c < options.clients; ++c) {
            clients.emplace_back([&, c] {
                char* buffer = buffers[static_cast<std::size_t>(c)].get();
                if (options.requests == 0) {
                    const std::string target = targetFor(options.target, c);
                    start.arrive_and_wait();
                    total += fetch(options, target, buffer);
                    return;
                }
                start.arrive_and_wait();
                long long bytes = 0;
                for (int k = nextRequest++; k < options.requests; k = nextRequest++) {
                    bytes += fetch(options, targetFor(options.target, k), buffer);
                }
                total += bytes;
            });
        }
        start.arrive_and_wait();
        const auto began = std::chrono::steady_clock::now();
        for (auto& client : clients) client.join();
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        bytes = total;
    }
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    std::printf("best %.6f median %.6f bytes %lld\n", sorted.front(), sorted[sorted.size() / 2],
                bytes);
    return 0;
}
