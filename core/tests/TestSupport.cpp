/*
 * Gives the core tests scratch folders, a blocking HTTP/1.1 client over plain sockets, a server to
 * talk to, and readings of this process's own resources. A request goes from requestText() to
 * exchangeFrom(), which connects, sends and then reads until the peer closes or a read fails;
 * parseResponse() cuts the bytes into status, headers and body. ServerFixture starts a server
 * whose events flow into a shared EventLog, where a test can wait for them. Socket failures in the
 * client come back as -1, an empty string or status 0, not as exceptions, so they surface in the
 * test's own checks.
 */
#include "TestSupport.hpp"

#include "transfercore/UniqueFd.hpp"

#include <mutex>
#include <random>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
    // mkdtemp() writes the chosen name over the X's in place, so the pattern has to be a writable
    // string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pellorin-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Links in the temporary path itself are resolved here, so path() compares equal to paths that
    // other code has resolved.
    path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may take permissions away; give them back so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // permissions() follows links, so without this check a link in the folder would change the
        // mode of something outside it. A folder is visited before it is entered, so its rights
        // are back by the time the iterator descends.
        if (!it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

// Binary mode keeps line ends and odd bytes exactly as given. The stream closes on return, so the
// caller can read the file straight away.
void writeFile(const std::filesystem::path& file, std::string_view contents) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::string numbered(std::string_view prefix, long long n, std::string_view suffix) {
    std::string out(prefix);
    out.append(std::to_string(n)).append(suffix);
    return out;
}

// A file that cannot be opened gives an empty string, just like an empty file; a test that must
// tell them apart also checks that the file exists.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

std::uint16_t freePort() {
    // Below the range the kernel hands out to outgoing connections: a port it picked for a
    // listener a moment ago is just as likely to become the local end of some test's client
    // connection before the server under test listens on it, which then fails with "in use".
    static std::mutex drawing;
    // Seeded at random so that test processes running side by side do not try the same ports in
    // the same order.
    static std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 32000);
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::uint16_t port;
        {
            // The generator is shared by all threads and is not thread-safe, so the draw is
            // locked; the slower bind below runs outside the lock.
            std::lock_guard<std::mutex> hold(drawing);
            port = static_cast<std::uint16_t>(ports(draw));
        }
        const transfercore::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        // Binding to every address fails if the port is taken on any one of them, which a
        // loopback-only probe could miss.
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return port;
        }
    }
    // After 50 taken ports the kernel chooses: sin_port stays 0 for the bind, and getsockname()
    // reads back the port it picked.
    const transfercore::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int connectTo(std::uint16_t port) {
    return connectFrom(nullptr, port);
}

int connectFrom(const char* from, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (from != nullptr) {
        // A port bound here would otherwise block a server that picked it a moment ago.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The port stays 0, so only the source address is fixed and the kernel picks the local
        // port.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // A silent server ends a recv() after 20 seconds with an error, which stops the read loop in
    // exchangeFrom() instead of hanging the test run.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

namespace {

// The sending side is never shut down, so the end of the answer is known only by the server
// closing. If it keeps the connection open, the call returns after the receive timeout with what
// had arrived. A failed connect gives an empty string.
std::string exchangeFrom(const char* from, std::uint16_t port, std::string_view request) {
    const int fd = connectFrom(from, port);
    if (fd < 0) return {};
    std::string_view rest = request;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        // Not a reason to return: a server may answer and close before it has taken the whole
        // request, and that answer is still read below.
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string answer;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::string requestText(std::string_view method, std::string_view target,
                        const std::map<std::string, std::string>& headers, std::string_view body) {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    // A caller's own Content-Length wins, even one that does not match the body, so tests can send
    // wrong lengths. Otherwise a body of "abc" gets "Content-Length: 3". The lookup is
    // case-sensitive.
    if (!body.empty() && headers.count("Content-Length") == 0) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text.append(body);
    return text;
}

}  // namespace

std::string exchange(std::uint16_t port, std::string_view request) {
    return exchangeFrom(nullptr, port, request);
}

// A body that is not JSON gives a discarded value instead of an exception.
nlohmann::json Response::json() const {
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

Response parseResponse(const std::string& raw) {
    Response response;
    response.raw = raw;
    const auto end = raw.find("\r\n\r\n");
    // Without the blank line that ends the headers, status stays 0 and only `raw` is filled.
    if (end == std::string::npos) return response;
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200" the code starts at index 9 and ends at length 12; a shorter line leaves
    // the status at 0.
    if (line.size() >= 12) response.status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A header that is sent twice keeps its last value.
        response.headers[name] = value;
    }
    // The body is taken as it came: chunked coding is not undone and Content-Length is not
    // compared.
    response.body = raw.substr(end + 4);
    return response;
}

Response request(std::uint16_t port, std::string_view method, std::string_view target,
                 const std::map<std::string, std::string>& headers, std::string_view body) {
    return parseResponse(exchangeFrom(nullptr, port, requestText(method, target, headers, body)));
}

Response requestFrom(const char* from, std::uint16_t port, std::string_view method,
                     std::string_view target) {
    return parseResponse(exchangeFrom(from, port, requestText(method, target, {}, {})));
}

void EventLog::operator()(const transfercore::ServerEvent& event) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (const auto* progress = std::get_if<transfercore::ServerEvent::Progress>(&event.value)) {
            progress_.push_back(*progress);
        } else {
            events_.push_back(event);
        }
    }
    // Called after the lock is released, so a woken waiter can take the mutex at once. Progress
    // reports wake waiters too, but waitFor() does not count them.
    changed_.notify_all();
}

std::vector<transfercore::ServerEvent> EventLog::events() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
}

std::vector<transfercore::ServerEvent::Progress> EventLog::progress() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return progress_;
}

std::vector<std::string> EventLog::texts() const {
    std::vector<std::string> texts;
    // events() returns a copy, so text() runs without the lock held.
    for (const auto& event : events()) texts.push_back(event.text());
    return texts;
}

bool EventLog::waitFor(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> hold(mutex_);
    // The condition is tested before sleeping, so events that arrived before the call count.
    return changed_.wait_for(hold, limit, [&] { return events_.size() >= count; });
}

ServerFixture::ServerFixture(std::optional<std::string> code, bool uploads,
                             std::optional<transfercore::TransferServer::IntakeOptions> intake)
    : store(std::make_shared<transfercore::TokenStore>(state.path())) {
    std::optional<std::filesystem::path> inbox;
    if (uploads) inbox = transfercore::TransferServer::defaultUploadFolder(share.path());
    // Port 0 lets the kernel choose; port() asks the server for the result. Without `uploads`,
    // `inbox` stays empty.
    server = transfercore::TransferServer::create(share.path(), 0, store, std::move(code), inbox);
    if (intake) server->setIntakeOptions(*intake);
    // Set before start() so that no early event is missed. The callback holds its own share of the
    // log, which therefore lives as long as the callback does.
    server->setOnEvent([log = log](const transfercore::ServerEvent& e) { (*log)(e); });
    server->start();
}

ServerFixture::~ServerFixture() {
    // Stopped before the members go, while the shared and state folders still exist.
    server->stop();
}

std::string ServerFixture::pair(std::string_view device) {
    const Response answer =
        request(port(), "POST",
                "/api/pair?code=" + server->pairingCode() + "&device=" + std::string(device));
    // An answer without a token gives an empty string; one that is not a JSON object makes value()
    // throw.
    return answer.json().value("token", "");
}

DescriptorsUsedUp::DescriptorsUsedUp(int spare) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    savedLimit_ = limit.rlim_cur;
    // Lowering the soft limit keeps the loop below short. With 10 descriptors open and a limit of
    // 1024 it takes 1014, then gives back `spare` of them.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
        ::close(held_.back());
        held_.pop_back();
    }
}

DescriptorsUsedUp::~DescriptorsUsedUp() {
    for (int fd : held_) ::close(fd);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The limit was read afresh so that only the soft value changes and the hard one is passed
    // back as it is.
    limit.rlim_cur = static_cast<rlim_t>(savedLimit_);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The count includes the descriptor that lists the folder, so compare two readings rather than
// trusting one as exact.
std::size_t openDescriptors() {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

std::int64_t residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // stoll() skips the blanks after the colon and stops at the unit that follows the number.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return 0;
}

int threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

}  // namespace testsupport
