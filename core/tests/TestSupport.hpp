// Helpers shared by the core tests: temporary folders, a raw HTTP client that talks to a real
// server on loopback, and a fixture that runs a server on a kernel-chosen port.
#pragma once

// Memory figures mean nothing under a sanitizer: tests of them are skipped there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELLORIN_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELLORIN_UNDER_SANITIZER 1
#endif
#endif
#if defined(PELLORIN_UNDER_SANITIZER)
#define SKIP_MEMORY_CHECK_UNDER_SANITIZERS() \
    GTEST_SKIP() << "memory figures mean nothing under a sanitizer"
#else
#define SKIP_MEMORY_CHECK_UNDER_SANITIZERS() static_cast<void>(0)
#endif

#include "transfercore/TransferServer.hpp"

#include <sys/socket.h>

// The tests' own clients use Linux's flag names. Where a system lacks them (macOS), a test
// socket open across a fork is harmless, and SIGPIPE is ignored once a server has started.
#if !defined(SOCK_CLOEXEC)
#define SOCK_CLOEXEC 0
#endif
#if !defined(MSG_NOSIGNAL)
#define MSG_NOSIGNAL 0
#endif

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const {
        return path_ / child;
    }

  private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& file, std::string_view contents);
std::string readFile(const std::filesystem::path& file);
// `prefix`, the decimal `n`, then `suffix`: "f12.bin". (Spelled out because gcc 12's optimiser
// warns falsely about "literal" + std::to_string(n) in release builds.)
std::string numbered(std::string_view prefix, long long n, std::string_view suffix = {});

// The threads this process has now (from /proc; -1 where there is none).
int threadsOfThisProcess();

// This process's resident memory in KiB (from /proc; 0 where there is none).
std::int64_t residentKiB();

// While alive, every descriptor this process may open is taken but `spare` of them (under a
// soft limit of at most 1024), so that the next open after those fails with EMFILE.
class DescriptorsUsedUp {
  public:
    explicit DescriptorsUsedUp(int spare);
    ~DescriptorsUsedUp();
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  private:
    std::vector<int> held_;
    std::uint64_t savedLimit_ = 0;
};

// The descriptors this process has open now (from /proc; 0 where there is none).
std::size_t openDescriptors();

// A port that nothing used a moment ago, below the kernel's range for outgoing connections.
std::uint16_t freePort();

// A connected loopback socket to `port`, or -1.
int connectTo(std::uint16_t port);
// The same from the loopback address `from` ("127.0.0.2"...), so one test can be several peers.
int connectFrom(const char* from, std::uint16_t port);

// Sends `request` as is (in one write), then reads until the server closes. Gives every byte the
// server sent; empty when it closed without answering.
std::string exchange(std::uint16_t port, std::string_view request);

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string raw;

    nlohmann::json json() const;
};

// Splits a raw answer into status, headers and body; status 0 when nothing arrived.
Response parseResponse(const std::string& raw);

// One request built from its parts, with "Host" and, for a non-empty body, "Content-Length".
Response request(std::uint16_t port, std::string_view method, std::string_view target,
                 const std::map<std::string, std::string>& headers = {},
                 std::string_view body = {});
// The same without headers or body, sent from the loopback address `from` ("127.0.0.2"...).
Response requestFrom(const char* from, std::uint16_t port, std::string_view method,
                     std::string_view target);

// Collects a server's events, thread-safely. Progress reports are kept apart from the rest, so
// that events() and texts() list what a log would show.
class EventLog {
  public:
    void operator()(const transfercore::ServerEvent& event);
    std::vector<transfercore::ServerEvent> events() const;
    std::vector<transfercore::ServerEvent::Progress> progress() const;
    std::vector<std::string> texts() const;
    // Waits until at least `count` events arrived (at most `limit`); gives whether they did.
    bool waitFor(std::size_t count,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<transfercore::ServerEvent> events_;
    std::vector<transfercore::ServerEvent::Progress> progress_;
};

// A running server on a kernel-chosen loopback-reachable port, sharing a temporary folder, with
// its own state directory and an event log.
struct ServerFixture {
    explicit ServerFixture(
        std::optional<std::string> code = std::nullopt, bool uploads = false,
        std::optional<transfercore::TransferServer::IntakeOptions> intake = std::nullopt);
    ~ServerFixture();

    std::uint16_t port() const { return server->boundPort(); }
    // Pairs a phone with the current code and gives its token.
    std::string pair(std::string_view device = "Test");

    TempDir share;
    TempDir state;
    std::shared_ptr<transfercore::TokenStore> store;
    std::shared_ptr<transfercore::TransferServer> server;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
};

}  // namespace testsupport
