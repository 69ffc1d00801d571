// Load, soak and slow-client run against a real pellorin process on loopback. Not a unit test:
// it runs for a bounded time, checks every byte it moved, and fails (exit status 1) on any wrong
// answer, lost byte, or descriptor or thread the server left behind.
//
//   soak [--seconds S] [--clients C] [--idle N] [--trickle T] [--no-slow]
//        [--hostile-seconds H] [--hostile N] [--paired-seconds P] [--paired N]
//        [--listing-entries E] [--pellorin PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../TestSupport.hpp"
#include "transfercore/TransferServer.hpp"
#include "transfercore/UniqueFd.hpp"

using namespace std::chrono;
using testsupport::request;
using testsupport::TempDir;
using transfercore::TransferServer;
using transfercore::UniqueFd;

namespace {

// Starts the server program as a child process and puts it through phases that each give a
// verdict: a mixed load, idle and trickling connections, half-sent heads, and answers that a
// paired phone leaves unread. The load threads share one set of counters and a generated share
// whose description they only read. File contents follow a formula of file number and position, so
// a download can be checked from any offset without a stored copy. The server is watched from
// outside through /proc, and its threads are given time to end between the later phases.
// Descriptors and threads are finally compared with counts taken before the load.
struct Options {
    int seconds = 60;
    int clients = 300;
    int idle = 300;
    int trickle = 100;
    bool slow = true;
    // Zero skips this phase altogether, and pairedSeconds works the same way.
    int hostileSeconds = 30;
    int hostile = 4000;
    int pairedSeconds = 20;
    int paired = 2200;
    int listingEntries = 100000;
    std::string pellorin = PELLORIN_BINARY;
};

// Byte `i` of the generated file number `n`.
char contentByte(int n, std::int64_t i) {
    // The shifted term changes every 4096 bytes. Without it the pattern would repeat every 256
    // bytes, and a block from the wrong offset could pass: for file 1, byte 0 is 7 but byte 4096
    // is 8.
    return static_cast<char>((i * 131 + n * 7 + (i >> 12)) & 0xFF);
}

std::string content(int n, std::int64_t size) {
    std::string data(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i) data[static_cast<std::size_t>(i)] = contentByte(n, i);
    return data;
}

std::size_t countEntries(const std::string& folder) {
    std::error_code ignored;
    // A folder that cannot be opened gives the end iterator, so the count is 0 and nothing is
    // thrown.
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder, ignored), {}));
}

long statusField(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The key carries its colon, so only the whole field name matches. atol() skips the blanks
        // after it and stops at the unit: "VmRSS:   5120 kB" gives 5120.
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    // Reached when the process is gone or has no such field.
    return -1;
}

// Shared by all load threads. The counters are atomic and need no lock; the mutex guards only the
// list of texts, which main reads after joining the threads.
struct Totals {
    std::atomic<long> requests{0}, errors{0}, downloadBytes{0}, uploadBytes{0}, uploads{0};
    std::mutex mutex;
    std::vector<std::string> problems;
    void fail(const std::string& what) {
        ++errors;
        std::lock_guard<std::mutex> hold(mutex);
        // Every failure is counted, but only the first 20 texts are kept, so a run that goes badly
        // wrong does not flood the report.
        if (problems.size() < 20) problems.push_back(what);
    }
};

// Filled by prepare() before any load thread starts and passed to them as const, which is why it
// needs no lock. The index into sizes is the file number.
struct Fixture {
    TempDir share, state;
    std::vector<std::int64_t> sizes;
    int treeFiles = 0;
};

// Also the number of entries the load expects in the listing of "files", so nothing else may be
// written to that folder.
constexpr int fileCount = 24;

void prepare(Fixture& f) {
    std::filesystem::create_directories(f.share / "files");
    for (int n = 0; n < fileCount; ++n) {
        // File 0 is empty and the others spread from small to about 2 MB, with odd lengths: file 1
        // has 2 + 977 = 979 bytes and file 21 has 2097152 + 20517 = 2117669. At file 22 the
        // exponent starts again from 0, giving 1 + 21494 = 21495.
        const std::int64_t size = n == 0 ? 0 : (std::int64_t(1) << (n % 22)) + n * 977;
        f.sizes.push_back(size);
        testsupport::writeFile(f.share / "files" / testsupport::numbered("f", n, ".bin"),
                               content(n, size));
    }
    // Ten branches of 30 files, each two folders deep, so a tree answer must descend to find all
    // 300.
    for (int d = 0; d < 10; ++d) {
        const auto folder = f.share / "tree" / testsupport::numbered("d", d) / "inner";
        std::filesystem::create_directories(folder);
        for (int k = 0; k < 30; ++k) {
            testsupport::writeFile(folder / testsupport::numbered("t", k, ".txt"), "x");
            ++f.treeFiles;
        }
    }
}

// One simulated phone, run on its own thread. Of 100 draws about 20 ask for the info, 20 for a
// listing, 10 for a tree, 35 for part of a file and 15 make an upload. The deadline is looked at
// only between operations, so one already begun is finished and checked.
void client(int id, std::uint16_t port, const std::string& token, const Fixture& f,
            steady_clock::time_point until, Totals& totals) {
    // Seeded from the id, so clients differ from each other but each draws the same sequence in
    // every run.
    std::mt19937_64 random(static_cast<unsigned>(id) * 7919u + 1u);
    const std::map<std::string, std::string> auth = {{"X-Transfer-Token", token}};
    int uploadSerial = 0;
    while (steady_clock::now() < until) {
        const int pick = static_cast<int>(random() % 100);
        ++totals.requests;
        if (pick < 20) {
            const auto a = request(port, "GET", "/api/info");
            if (a.status != 200 || a.json().value("app", "") != "Pellorin") totals.fail("info");
        } else if (pick < 40) {
            const auto a = request(port, "GET", "/api/list?path=files", auth);
            if (a.status != 200 || a.json()["entries"].size() != std::size_t(fileCount)) {
                totals.fail("list " + std::to_string(a.status));
            }
        } else if (pick < 50) {
            const auto a = request(port, "GET", "/api/tree?path=tree", auth);
            if (a.status != 200 || a.json()["files"].size() != std::size_t(f.treeFiles)) {
                totals.fail("tree " + std::to_string(a.status));
            }
        } else if (pick < 85) {
            // Leaves out file 0: it is empty, and the remainder by its size on the way to a start
            // offset would divide by zero.
            const int n = 1 + static_cast<int>(random() % (fileCount - 1));
            const std::int64_t size = f.sizes[static_cast<std::size_t>(n)];
            // Between 0 and size - 1, so the range can always be met and holds at least one byte.
            const std::int64_t start = static_cast<std::int64_t>(random() % std::uint64_t(size));
            auto headers = auth;
            headers["Range"] = "bytes=" + std::to_string(start) + "-";
            const auto a = request(port, "GET",
                                   "/api/file?path=files/f" + std::to_string(n) + ".bin", headers);
            // An open-ended range must bring everything from start to the end of the file. The
            // loop below stops at the first wrong byte, and does not run at all if the status or
            // length was wrong.
            bool ok = a.status == 206 && std::int64_t(a.body.size()) == size - start;
            for (std::size_t i = 0; ok && i < a.body.size(); ++i) {
                ok = a.body[i] == contentByte(n, start + std::int64_t(i));
            }
            if (!ok) totals.fail("download f" + std::to_string(n) + " " + std::to_string(a.status));
            totals.downloadBytes += static_cast<long>(a.body.size());
        } else {
            // A multi-piece upload with a status query before every piece.
            char idText[40];
            // The client's number and its own serial together make an id that no other upload of
            // the run uses: client 0 starts with 0000000000000001 followed by 00000001.
            std::snprintf(idText, sizeof idText, "%016x%08x", id + 1, ++uploadSerial);
            const std::string uid = idText;
            const std::int64_t size = static_cast<std::int64_t>(random() % 3000000);
            // Numbers from 1000 up keep uploads clear of the file numbers used in the share.
            const std::string data = content(1000 + id, size);
            const std::string base = "/api/upload?id=" + uid + "&size=" + std::to_string(size);
            std::int64_t have = 0;
            std::string saved;
            // A size below 3,000,000 needs at most three pieces of 1 MiB when each is taken whole.
            // The limit of 20 ends an upload that makes no progress, which is then reported as
            // failed. An empty upload still sends one piece, of length 0.
            for (int round = 0; round < 20 && saved.empty(); ++round) {
                const auto q = request(port, "GET", base, auth);
                if (q.status != 200) break;
                // The next offset comes from the server's answer and not from a local sum, as for
                // a phone that resumes after a break.
                have = q.json().value("have", std::int64_t(-1));
                const std::int64_t piece = std::min<std::int64_t>(1 << 20, size - have);
                const auto p = request(
                    port, "POST",
                    base + "&offset=" + std::to_string(have) + "&name=soak%20" +
                        std::to_string(id) + ".bin",
                    {{"X-Transfer-Token", token}, {"Content-Length", std::to_string(piece)}},
                    std::string_view(data).substr(std::size_t(have), std::size_t(piece)));
                if (p.status != 200) break;
                // The server names the file it saved, and that name is what gets read back. It
                // also ends the loop.
                if (p.json().value("done", false)) saved = p.json().value("saved", "");
                totals.uploadBytes += static_cast<long>(piece);
            }
            const auto file = f.share / "From BlackBerry" / saved;
            // The empty name has to be tested first, because the path would then be the folder
            // itself.
            if (saved.empty() || testsupport::readFile(file) != data) {
                totals.fail("upload " + uid);
            } else {
                ++totals.uploads;
                // Removed once checked, so that uploads do not pile up in the share during a long
                // run.
                std::filesystem::remove(file);
            }
        }
    }
}

// Connections that send nothing, and ones that trickle a header a byte at a time, while fresh
// requests go on. Gives false when something was not answered or an idle one was left open.
bool slowClients(std::uint16_t port, const Options& options) {
    std::vector<UniqueFd> idle;
    // From other addresses than the tricklers: each address may hold only so many heads.
    char from[16];
    for (int i = 0; i < options.idle; ++i) {
        std::snprintf(from, sizeof from, "127.0.0.%d", 2 + i % 8);
        idle.emplace_back(testsupport::connectFrom(from, port));
    }
    std::atomic<int> trickled{0};
    std::vector<std::thread> tricklers;
    for (int i = 0; i < options.trickle; ++i) {
        tricklers.emplace_back([port, &trickled] {
            UniqueFd fd(testsupport::connectTo(port));
            // 239 bytes at 10 ms each take at least 2.4 seconds, so the trickling overlaps the
            // five seconds of fresh requests below.
            const std::string header =
                "GET /api/info HTTP/1.1\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n";
            for (const char c : header) {
                // A trickler cut off before its head is complete leaves without being counted, and
                // the phase fails for it at the end.
                if (::send(fd.get(), &c, 1, MSG_NOSIGNAL) != 1) return;
                std::this_thread::sleep_for(milliseconds(10));
            }
            char buffer[1024];
            if (::recv(fd.get(), buffer, sizeof buffer, 0) > 0) ++trickled;
        });
    }
    long fresh = 0, freshFailed = 0;
    double worst = 0;
    const auto freshUntil = steady_clock::now() + seconds(5);
    while (steady_clock::now() < freshUntil) {
        const auto begin = steady_clock::now();
        if (request(port, "GET", "/api/info").status != 200) ++freshFailed;
        worst = std::max(worst, duration<double, std::milli>(steady_clock::now() - begin).count());
        ++fresh;
    }
    // Joined before the count is printed, as the threads still add to it and hold a reference to
    // it.
    for (auto& t : tricklers) t.join();
    std::printf(
        "slow clients: %d idle, %d trickling (%d answered); %ld fresh requests meanwhile, "
        "%ld failed, slowest %.1f ms\n",
        options.idle, options.trickle, trickled.load(), fresh, freshFailed, worst);

    // The server's 60-second receive time-out must close every idle connection.
    std::this_thread::sleep_for(seconds(62));
    int stillOpen = 0;
    for (auto& fd : idle) {
        // Keeps an open connection from blocking the check: after 100 ms recv() gives -1.
        timeval shortWait{0, 100000};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
        char byte;
        // Only 0, an orderly close by the server, counts as closed. A connection that could not be
        // opened in the first place counts as left open, so it fails the phase too.
        if (!fd || ::recv(fd.get(), &byte, 1, 0) != 0) ++stillOpen;
    }
    std::printf("idle connections left open after the time-out: %d of %zu\n", stillOpen,
                idle.size());
    return freshFailed == 0 && trickled == options.trickle && stillOpen == 0;
}

// Thousands of half-sent heads and heads trickling in a byte a second, from 127.0.0.2 to
// 127.0.0.9, kept up (whatever the server closes is opened again) while fresh requests from
// 127.0.0.1 go on. Gives false when a fresh request failed or took 100 ms or more, or the
// server ran 64 threads or more.
bool hostileClients(std::uint16_t port, pid_t server, const Options& options) {
    // Ends after a header line but without the blank line, so the server has to go on waiting for
    // the rest of the head.
    const std::string head = "GET /api/info HTTP/1.1\r\nHost: x\r\n";
    std::atomic<bool> done{false};
    std::atomic<long> opened{0}, closedByServer{0};
    // Called only from the thread below. It gives an invalid descriptor when the connection fails;
    // that keeps its place in the list and is tried again later.
    const auto open = [&](int i) {
        char from[16];
        std::snprintf(from, sizeof from, "127.0.0.%d", 2 + i % 8);
        UniqueFd fd(testsupport::connectFrom(from, port));
        if (fd) {
            ::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ++opened;
        }
        return fd;
    };
    std::thread attacker([&] {
        // The first tenth of the list also trickles; the rest stay silent after their half head.
        const int trickling = options.hostile / 10;
        std::vector<UniqueFd> fds;
        for (int i = 0; i < options.hostile && !done; ++i) fds.push_back(open(i));
        auto lastTrickle = steady_clock::now();
        while (!done) {
            // Built anew on each pass because descriptors are replaced, and in the order of fds,
            // so that one index serves both lists.
            std::vector<pollfd> watch;
            for (auto& fd : fds) watch.push_back({fd.get(), POLLIN, 0});
            ::poll(watch.data(), watch.size(), 100);
            for (std::size_t i = 0; i < fds.size() && !done; ++i) {
                // A quiet, open connection is left alone. Any event means that the server answered
                // or closed it, so it is replaced; one that never opened is tried again without
                // being counted as closed.
                if (watch[i].revents == 0 && fds[i]) continue;
                if (fds[i]) ++closedByServer;
                fds[i] = open(static_cast<int>(i));
            }
            if (steady_clock::now() - lastTrickle >= seconds(1)) {
                lastTrickle = steady_clock::now();
                // Each byte lengthens a header name that never ends. The second bound matters when
                // the filling loop was cut short and the list holds fewer connections than
                // planned.
                for (int i = 0; i < trickling && i < int(fds.size()); ++i) {
                    ::send(fds[i].get(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        }
    });

    std::this_thread::sleep_for(seconds(2));  // let the heads pile up first
    std::atomic<long> fresh{0}, freshFailed{0};
    std::mutex worstLock;
    double worst = 0;
    const auto until = steady_clock::now() + seconds(options.hostileSeconds);
    std::vector<std::thread> phones;
    for (int p = 0; p < 4; ++p) {
        phones.emplace_back([&] {
            while (steady_clock::now() < until) {
                const auto begin = steady_clock::now();
                if (request(port, "GET", "/api/info").status != 200) ++freshFailed;
                const double took =
                    duration<double, std::milli>(steady_clock::now() - begin).count();
                // Covers only the shared maximum and not the request, so the four threads do not
                // hold each other up while measuring.
                std::lock_guard<std::mutex> hold(worstLock);
                worst = std::max(worst, took);
                ++fresh;
            }
        });
    }
    long maxThreads = 0;
    while (steady_clock::now() < until) {
        // Sampled ten times a second, so the figure is the highest one seen; a shorter peak can
        // fall between two samples.
        maxThreads = std::max(maxThreads, statusField(server, "Threads:"));
        std::this_thread::sleep_for(milliseconds(100));
    }
    for (auto& t : phones) t.join();
    // Read before the flag is set, while the half-sent heads are still open, so that their cost is
    // included.
    const long rss = statusField(server, "VmRSS:");
    const long peak = statusField(server, "VmHWM:");
    done = true;
    attacker.join();
    std::printf(
        "hostile: %d heads held open from 8 addresses (%d trickling), %ld opened, %ld closed "
        "by the server; %ld fresh requests, %ld failed, slowest %.1f ms; server threads at "
        "most %ld, resident memory %ld kB (peak %ld kB)\n",
        options.hostile, options.hostile / 10, opened.load(), closedByServer.load(), fresh.load(),
        freshFailed.load(), worst, maxThreads, rss, peak);
    // Without the demand for at least one fresh request, a run that finished none would pass with
    // a slowest time of 0.
    return freshFailed == 0 && fresh > 0 && worst < 100 && maxThreads < 64;
}

// What a paired phone can hold open: many requests of one token from 127.0.0.2 to 127.0.0.9
// that the phone never reads, or whose bodies it trickles, while another phone (another token,
// from 127.0.0.1) asks for the server's info and a small listing. Gives false when a fresh
// request failed, the 99th percentile took 50 ms or more, the server ran 128 threads or more,
// or its memory grew past what its answer budget allows.
struct PairedAttack {
    // Appears only in the report, to tell the parts apart.
    const char* name;
    int count;
    // Opens one attacking request from `from`; an invalid descriptor when it could not.
    std::function<UniqueFd(const char* from)> open;
};

bool pairedHostile(std::uint16_t port, pid_t server, const std::string& otherToken,
                   const Options& options, const PairedAttack& attack) {
    // Taken before the first connection of this part, since the verdict is on growth and not on
    // total size.
    const long rssBefore = statusField(server, "VmRSS:");
    std::atomic<bool> done{false};
    std::atomic<long> opened{0};
    // Filled by the opening thread alone; this function touches it only after joining that thread.
    std::vector<UniqueFd> fds;
    std::thread attacker([&] {
        char from[16];
        // Each request is opened once. Unlike in hostileClients(), one that the server closes is
        // not replaced.
        for (int i = 0; i < attack.count && !done; ++i) {
            std::snprintf(from, sizeof from, "127.0.0.%d", 2 + i % 8);
            UniqueFd fd = attack.open(from);
            if (fd) ++opened;
            fds.push_back(std::move(fd));
        }
    });
    std::this_thread::sleep_for(seconds(2));
    std::mutex lock;
    std::vector<double> took;
    std::atomic<long> failed{0};
    const auto until = steady_clock::now() + seconds(options.pairedSeconds);
    const std::map<std::string, std::string> auth = {{"X-Transfer-Token", otherToken}};
    std::vector<std::thread> probes;
    for (int p = 0; p < 4; ++p) {
        // The number is captured by value because the loop goes on changing it while the thread
        // runs. The other captures are references to locals, which the join below keeps valid.
        probes.emplace_back([&, p] {
            while (steady_clock::now() < until) {
                const auto begin = steady_clock::now();
                const bool ok =
                    p % 2 == 0 ? request(port, "GET", "/api/info").status == 200
                               : request(port, "GET", "/api/list?path=files", auth).status == 200;
                if (!ok) ++failed;
                const double ms = duration<double, std::milli>(steady_clock::now() - begin).count();
                std::lock_guard<std::mutex> hold(lock);
                took.push_back(ms);
                std::this_thread::sleep_for(milliseconds(20));
            }
        });
    }
    long maxThreads = 0, maxRss = 0;
    while (steady_clock::now() < until) {
        maxThreads = std::max(maxThreads, statusField(server, "Threads:"));
        maxRss = std::max(maxRss, statusField(server, "VmRSS:"));
        std::this_thread::sleep_for(milliseconds(100));
    }
    for (auto& t : probes) t.join();
    done = true;
    // Must come before the list is cleared, as the thread may still be adding to it. The flag set
    // above stops it early if it has not opened them all.
    attacker.join();
    // Closes every held connection, so the request after it shows whether the server still answers
    // once the load is gone.
    fds.clear();
    const bool alive = request(port, "GET", "/api/info").status == 200;
    std::sort(took.begin(), took.end());
    const auto at = [&](double q) {
        // Reads a quantile from the sorted times: of 200 samples, at(0.5) is element 100. at(1.0)
        // would be element 200, one past the end, and is held to 199. With no samples it gives 0
        // for the report, and the verdict tests for that case separately.
        return took.empty() ? 0.0 : took[std::min(took.size() - 1, std::size_t(q * took.size()))];
    };
    // The answers in flight may hold at most 1 GiB, and the rest of the server a little.
    const long budgetKb = (1L << 20) + (64L << 10);
    std::printf(
        "paired hostile, %s: %d from one phone (%ld opened); %zu fresh requests of another "
        "phone, %ld failed, p50 %.1f ms, p99 %.1f ms, slowest %.1f ms; server threads at most "
        "%ld, resident memory %ld kB -> at most %ld kB; %s afterwards\n",
        attack.name, attack.count, opened.load(), took.size(), failed.load(), at(0.5), at(0.99),
        at(1.0), maxThreads, rssBefore, maxRss, alive ? "answering" : "NOT ANSWERING");
    return alive && failed == 0 && !took.empty() && at(0.99) < 50 && maxThreads < 128 &&
           maxRss - rssBefore < budgetKb;
}

// A connection from `from` with a small receive buffer, so that the server's answer stops at
// once when nothing is read, that has sent `head` (and `body`).
UniqueFd unread(const char* from, std::uint16_t port, const std::string& head,
                const std::string& body = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return UniqueFd();
    // Owns the socket from here on, so the early returns below close it.
    UniqueFd owned(fd);
    // Set before connect(), because the window offered to the server is settled from the handshake
    // on.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding first fixes the source address by which the server tells clients apart; the port
    // stays zero for the kernel to choose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        return UniqueFd();
    }
    const std::string all = head + body;
    ::send(fd, all.data(), all.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return owned;
}

bool pairedPhases(std::uint16_t port, pid_t server, const std::string& token,
                  const std::string& otherToken, Fixture& f, const Options& options) {
    // A file far larger than anything a socket buffers, and a folder of long names.
    {
        std::ofstream big(f.share / "big.bin", std::ios::binary);
        // Writing one byte at the last position gives a file of exactly 1 GiB, and where the file
        // system supports holes it takes up hardly any disk.
        big.seekp((std::int64_t(1) << 30) - 1);
        big.put('\0');
    }
    const auto many = f.share / "many";
    std::filesystem::create_directories(many);
    for (int i = 0; i < options.listingEntries; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%07d", i);
        // 232 letters and seven digits make names of 239 characters, within the usual limit of
        // 255. At 100000 entries the names alone come to 23.9 MB for each listing.
        std::ofstream(many / (std::string(232, 'n') + number));
    }
    const std::string auth = "X-Transfer-Token: " + token + "\r\n";
    const PairedAttack attacks[] = {
        {"slow downloads", options.paired,
         [&](const char* from) {
             return unread(from, port, "GET /api/file?path=big.bin HTTP/1.1\r\n" + auth + "\r\n");
         }},
        {"trickled pieces", options.paired,
         [&, serial = 0](const char* from) mutable {
             char id[40];
             // The serial lives in the closure and grows with each call, so every request starts
             // an upload of its own and does not continue an earlier one.
             std::snprintf(id, sizeof id, "%032x", ++serial);
             // The request announces 16 MiB but carries a single byte, which leaves the server
             // waiting for the remaining 16777215.
             const std::string size = std::to_string(16 << 20);
             return unread(from, port,
                           "POST /api/upload?id=" + std::string(id) + "&size=" + size +
                               "&offset=0&name=t.bin HTTP/1.1\r\n" + auth +
                               "Content-Length: " + size + "\r\n\r\n",
                           "x");
         }},
        {"unread listings", 100,
         [&](const char* from) {
             return unread(from, port, "GET /api/list?path=many HTTP/1.1\r\n" + auth + "\r\n");
         }},
    };
    bool ok = true;
    for (const PairedAttack& attack : attacks) {
        // The threads of the part before have ended, so that each part counts its own.
        for (int i = 0; i < 30 && statusField(server, "Threads:") > 4; ++i) {
            std::this_thread::sleep_for(seconds(1));
        }
        // The call stands to the left of &&, so the remaining parts still run after one has
        // failed.
        ok = pairedHostile(port, server, otherToken, options, attack) && ok;
    }
    std::filesystem::remove_all(many);
    std::filesystem::remove(f.share / "big.bin");
    return ok;
}

// Starts `program` with `arguments`, its standard output and error going to `log`.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::filesystem::path& log) {
    // execv() wants pointers to non-const characters, hence the casts. They point into the
    // caller's strings, which must stay alive until the fork.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The descriptor itself closes on exec, but the copies that dup2() makes do not, so the
    // program keeps the log only as its output and error.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    // The child makes only system calls before the exec. If that fails it leaves by _exit(), so
    // that the parent's buffered output is not written a second time.
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves the loop's own index on past the value. A missing value or one that is not a
        // number gives 0, which for the two phase lengths means skipping the phase.
        const auto value = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (arg == "--seconds")
            options.seconds = value();
        else if (arg == "--clients")
            options.clients = value();
        else if (arg == "--idle")
            options.idle = value();
        else if (arg == "--trickle")
            options.trickle = value();
        else if (arg == "--no-slow")
            options.slow = false;
        else if (arg == "--hostile-seconds")
            options.hostileSeconds = value();
        else if (arg == "--hostile")
            options.hostile = value();
        else if (arg == "--paired-seconds")
            options.pairedSeconds = value();
        else if (arg == "--paired")
            options.paired = value();
        else if (arg == "--listing-entries")
            options.listingEntries = value();
        else if (arg == "--pellorin" && i + 1 < argc)
            options.pellorin = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: soak [--seconds S] [--clients C] [--idle N] "
                         "[--trickle T] [--no-slow] [--hostile-seconds H] [--hostile N] "
                         "[--paired-seconds P] [--paired N] [--listing-entries E]\n");
            return 2;
        }
    }

    // Every hostile connection is a descriptor here too.
    rlimit limit{};
    // Raises the soft limit to the hard one, which needs no privilege. It has to happen before the
    // server is spawned, because a child inherits the limits.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    Fixture f;
    prepare(f);
    const std::uint16_t port = testsupport::freePort();
    const std::string code = "135790";
    const pid_t server = spawn(options.pellorin,
                               {f.share.path().string(), "--port", std::to_string(port),
                                "--state-dir", f.state.path().string(), "--pairing-code", code,
                                "--uploads-to", (f.share / "From BlackBerry").string()},
                               f.state / "pellorin.out");
    bool up = false;
    // Allows 100 tries with 50 ms before each, so at least five seconds, for the server to start
    // listening.
    for (int i = 0; i < 100 && !up; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        up = request(port, "GET", "/api/info").status == 200;
    }
    if (!up) {
        std::fprintf(stderr, "soak: pellorin did not start\n");
        ::kill(server, SIGKILL);
        return 1;
    }
    const std::string token =
        request(port, "POST", "/api/pair?code=" + code).json().value("token", "");

    const std::string fds = "/proc/" + std::to_string(server) + "/fd";
    // The baselines are taken after pairing, when the server has already answered requests, so its
    // start-up costs are not counted against the load.
    const std::size_t fdsBefore = countEntries(fds);
    const long threadsBefore = statusField(server, "Threads:");
    const long rssBefore = statusField(server, "VmRSS:");
    const long anonBefore = statusField(server, "RssAnon:");

    Totals totals;
    const auto begin = steady_clock::now();
    const auto until = begin + seconds(options.seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < options.clients; ++i) {
        // std::thread copies its arguments, so the share's description and the totals go in as
        // references; both outlive the join. All clients get the same deadline.
        clients.emplace_back(client, i, port, token, std::cref(f), until, std::ref(totals));
    }
    for (auto& t : clients) t.join();
    const double elapsed = duration<double>(steady_clock::now() - begin).count();
    std::printf(
        "load: %d clients for %.1f s: %ld requests (%.0f/s), %ld errors, %.1f MB "
        "downloaded and checked, %ld uploads (%.1f MB) checksum-checked\n",
        options.clients, elapsed, totals.requests.load(), totals.requests / elapsed,
        totals.errors.load(), totals.downloadBytes / 1e6, totals.uploads.load(),
        totals.uploadBytes / 1e6);
    for (const auto& problem : totals.problems) std::printf("  problem: %s\n", problem.c_str());

    // A load that made no request, for instance with zero clients, counts as failed.
    bool ok = totals.errors == 0 && totals.requests > 0;
    // Calling the phase before looking at the earlier result lets it run, and print its figures,
    // even after a failure.
    if (options.slow) ok = slowClients(port, options) && ok;
    if (options.hostileSeconds > 0) {
        // The load's idle workers end first, so the phase counts only the threads it causes.
        for (int i = 0; i < 30 && statusField(server, "Threads:") > 4; ++i) {
            std::this_thread::sleep_for(seconds(1));
        }
        ok = hostileClients(port, server, options) && ok;
    }
    if (options.pairedSeconds > 0) {
        // Pairing again with the same code provides the token for the second phone, whose requests
        // are timed while the first one holds its own open.
        const std::string otherToken =
            request(port, "POST", "/api/pair?code=" + code).json().value("token", "");
        ok = pairedPhases(port, server, token, otherToken, f, options) && ok;
    }

    // Idle workers end after their idle lifetime; wait until only the server's own two threads
    // (main and accept) are left before counting.
    long threadsAfter = statusField(server, "Threads:");
    for (int i = 0; i < 45 && threadsAfter > 2; ++i) {
        std::this_thread::sleep_for(seconds(1));
        threadsAfter = statusField(server, "Threads:");
    }
    std::this_thread::sleep_for(milliseconds(200));
    // Counted only after the wait for the workers, since one that is still running may hold a
    // descriptor.
    const std::size_t fdsAfter = countEntries(fds);
    const long rssAfter = statusField(server, "VmRSS:");
    const long rssPeak = statusField(server, "VmHWM:");
    const long anonAfter = statusField(server, "RssAnon:");
    std::printf(
        "server: descriptors %zu -> %zu, threads %ld -> %ld, resident memory %ld kB -> "
        "%ld kB (peak %ld kB), of it anonymous %ld kB -> %ld kB\n",
        fdsBefore, fdsAfter, threadsBefore, threadsAfter, rssBefore, rssAfter, rssPeak, anonBefore,
        anonAfter);
    // Descriptors must return to exactly the earlier number, while fewer threads than before are
    // fine. Memory is printed but plays no part in this verdict.
    ok = ok && fdsAfter == fdsBefore && threadsAfter <= threadsBefore;
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::printf("%s\n", ok ? "soak: passed" : "soak: FAILED");
    return ok ? 0 : 1;
}
