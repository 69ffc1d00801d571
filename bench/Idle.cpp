// bench-idle: what a server costs while many connections stand open and send nothing, and
// whether it still answers newcomers promptly meanwhile.
//
//   bench-idle --port P --target T [--header "Name: value"]... [--connections N]
//              [--seconds S] [--interval-ms M] [--pid PID]...
//
// Opens N connections (10,000 by default) from the source addresses 127.0.0.2..127.0.0.11 in
// turn, so that no one peer holds them all, and sends nothing on them. For S seconds after
// they are opened (30 by default) it sends a fresh "GET T" with Connection: close from
// 127.0.0.1 every M ms (5 by default; one at a time, so a slow answer delays the next) and
// times each from connect to the end of the answer; every 100 ms it sums Threads and VmRSS
// from /proc/PID/status over the given pids (a server's master and its workers, say).
// Prints one line:
//   opened O connected C closed X refused R threads-max T memory-max-mib M
//   fresh F failures E p50-ms A p99-ms B max-ms Z
// where "closed" counts idle connections the server ended (end of stream or reset) within
// the window, "refused" those that never connected.
#include "transfercore/UniqueFd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using transfercore::UniqueFd;
using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    std::string target;
    std::vector<std::string> headers;
    int connections = 10000;
    int seconds = 30;
    int intervalMs = 5;
    std::vector<int> pids;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench-idle: %s\n", message.c_str());
    std::exit(1);
}

sockaddr_in loopback(std::uint32_t host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(host);
    return address;
}

// Threads and resident kilobytes of one process; zeros once it is gone.
std::pair<long, long> threadsAndRss(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long threads = 0, rss = 0;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    }
    return {threads, rss};
}

// One fresh request; its seconds, or a negative number when it failed.
double freshRequest(const Options& options, const std::string& request) {
    const auto began = Clock::now();
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    // A connect or answer slower than this counts as a failure rather than stalling the run.
    timeval limit{3, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const sockaddr_in address = loopback(INADDR_LOOPBACK, options.port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        return -1;
    }
    std::string head;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0) return -1;
        if (n == 0) break;
        if (head.size() < 16) head.append(buffer, static_cast<std::size_t>(n));
    }
    if (head.compare(0, 10, "HTTP/1.1 2") != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) fail("missing value for " + std::string(arg));
        const char* value = argv[++i];
        if (arg == "--port") {
            options.port = std::atoi(value);
        } else if (arg == "--target") {
            options.target = value;
        } else if (arg == "--header") {
            options.headers.emplace_back(value);
        } else if (arg == "--connections") {
            options.connections = std::max(0, std::atoi(value));
        } else if (arg == "--seconds") {
            options.seconds = std::max(1, std::atoi(value));
        } else if (arg == "--interval-ms") {
            options.intervalMs = std::max(1, std::atoi(value));
        } else if (arg == "--pid") {
            options.pids.push_back(std::atoi(value));
        } else {
            fail("unknown option " + std::string(arg));
        }
    }
    if (options.port <= 0 || options.target.empty()) fail("--port and --target are needed");

    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    std::atomic<bool> stop{false};
    std::atomic<long> maxThreads{0}, maxRssKib{0};
    std::thread sampler([&] {
        while (!stop) {
            long threads = 0, rss = 0;
            for (const int pid : options.pids) {
                const auto [t, r] = threadsAndRss(pid);
                threads += t;
                rss += r;
            }
            maxThreads = std::max(maxThreads.load(), threads);
            maxRssKib = std::max(maxRssKib.load(), rss);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // The idle connections: non-blocking connects watched by one epoll, which learns when each
    // is established and when the server ends it.
    const UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    if (!poller) fail("epoll_create1 failed");
    std::vector<UniqueFd> idle;
    std::vector<char> connected;  // by descriptor number
    int opened = 0;
    for (int i = 0; i < options.connections; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) fail("socket failed after " + std::to_string(i) + " (descriptor limit?)");
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        const sockaddr_in source = loopback(INADDR_LOOPBACK + 1 + std::uint32_t(i % 10), 0);
        const sockaddr_in server = loopback(INADDR_LOOPBACK, options.port);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
            fail("bind to 127.0.0." + std::to_string(2 + i % 10) + " failed");
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
            errno != EINPROGRESS) {
            continue;
        }
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd.get();
        ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd.get(), &event);
        if (connected.size() <= std::size_t(fd.get())) connected.resize(fd.get() + 1, 0);
        idle.push_back(std::move(fd));
        ++opened;
    }

    const auto windowStart = Clock::now();
    const auto windowEnd = windowStart + std::chrono::seconds(options.seconds);
    int established = 0, closed = 0, refused = 0;
    std::thread watcher([&] {
        std::vector<epoll_event> events(1024);
        char sink[4096];
        while (!stop) {
            const int n = ::epoll_wait(poller.get(), events.data(), int(events.size()), 50);
            for (int k = 0; k < n; ++k) {
                const int fd = events[std::size_t(k)].data.fd;
                const auto what = events[std::size_t(k)].events;
                if (!connected[std::size_t(fd)] && (what & EPOLLOUT) && !(what & EPOLLERR)) {
                    connected[std::size_t(fd)] = 1;
                    ++established;
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.fd = fd;
                    ::epoll_ctl(poller.get(), EPOLL_CTL_MOD, fd, &event);
                }
                if (!(what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
                ssize_t got = 0;
                while ((got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
                }
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                // Ended: count it once and stop watching; the descriptor closes with `idle`.
                ::epoll_ctl(poller.get(), EPOLL_CTL_DEL, fd, nullptr);
                if (connected[std::size_t(fd)]) {
                    ++closed;
                } else {
                    ++refused;
                }
            }
        }
    });

    std::string request = "GET " + options.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& header : options.headers) request.append(header).append("\r\n");
    request.append("Connection: close\r\n\r\n");
    std::vector<double> latencies;
    int failures = 0;
    const auto interval = std::chrono::milliseconds(options.intervalMs);
    for (auto next = windowStart; next < windowEnd; next += interval) {
        std::this_thread::sleep_until(next);
        const double seconds = freshRequest(options, request);
        if (seconds < 0) {
            ++failures;
        } else {
            latencies.push_back(seconds);
        }
        // A request that overran its slot does not bunch up the following ones.
        if (Clock::now() > next + interval) next = Clock::now() - interval;
    }
    std::this_thread::sleep_until(windowEnd);
    stop = true;
    watcher.join();
    sampler.join();

    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        if (latencies.empty()) return 0.0;
        const auto rank = std::size_t(std::ceil(q * double(latencies.size())));
        return latencies[std::min(latencies.size() - 1, rank > 0 ? rank - 1 : 0)] * 1000;
    };
    std::printf(
        "opened %d connected %d closed %d refused %d threads-max %ld memory-max-mib %.1f "
        "fresh %zu failures %d p50-ms %.3f p99-ms %.3f max-ms %.3f\n",
        opened, established, closed, refused, maxThreads.load(), double(maxRssKib.load()) / 1024,
        latencies.size() + std::size_t(failures), failures, at(0.5), at(0.99), at(1.0));
    return 0;
}
