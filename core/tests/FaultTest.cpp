// Faults from the file system while the server reads it: files that shrink under a download,
// folders that vanish and come back while they are listed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "TestSupport.hpp"
#include "transfercore/UniqueFd.hpp"

using testsupport::request;
using testsupport::ServerFixture;
using transfercore::ServerEvent;
using transfercore::UniqueFd;

TEST(Faults, AFileTruncatedDuringADownloadEndsTheBodyEarlyWithoutAnEvent) {
    ServerFixture fixture;
    const std::string token = fixture.pair();
    const auto file = fixture.share / "big.bin";
    constexpr std::size_t size = 64 << 20;
    testsupport::writeFile(file, std::string(size, 'z'));

    UniqueFd connection(testsupport::connectTo(fixture.port()));
    // A small receive buffer keeps most of the file on the server's side of the socket.
    int small = 64 << 10;
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string get =
        "GET /api/file?path=big.bin HTTP/1.1\r\nX-Transfer-Token: " + token + "\r\n\r\n";
    ASSERT_EQ(::send(connection.get(), get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    std::string received;
    char buffer[65536];
    while (received.size() < (1 << 20)) {
        const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        received.append(buffer, std::size_t(n));
    }
    std::filesystem::resize_file(file, 2 << 20);
    for (ssize_t n; (n = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0;) {
        received.append(buffer, std::size_t(n));
    }
    const auto answer = testsupport::parseResponse(received);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.at("content-length"), std::to_string(size));
    EXPECT_LT(answer.body.size(), size);  // the phone sees a short body and resumes later

    fixture.server->stop();  // waits for nothing more to come from that download
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto events = fixture.log->events();
    ASSERT_GE(events.size(), 2u);  // paired, sending
    EXPECT_TRUE(std::holds_alternative<ServerEvent::Sending>(events.back().value))
        << events.back().text();
}

TEST(Faults, FoldersThatVanishWhileListedAreAnsweredCleanly) {
    ServerFixture fixture;
    const std::string token = fixture.pair();
    const auto folder = fixture.share / "churn";
    std::atomic<bool> done = false;
    std::thread churn([&] {
        while (!done) {
            std::filesystem::create_directories(folder / "sub");
            for (int i = 0; i < 50; ++i) {
                testsupport::writeFile(folder / testsupport::numbered("f", i), "x");
                testsupport::writeFile(folder / "sub" / testsupport::numbered("g", i), "y");
            }
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    });
    int answered = 0;
    for (int i = 0; i < 300; ++i) {
        const char* endpoint = i % 2 ? "/api/list?path=churn" : "/api/tree?path=churn";
        const auto a = request(fixture.port(), "GET", endpoint, {{"X-Transfer-Token", token}});
        ASSERT_TRUE(a.status == 200 || a.status == 404 || a.status == 500 || a.status == 400)
            << a.status;
        ASSERT_FALSE(a.json().is_discarded()) << a.body;
        answered += a.status == 200;
    }
    done = true;
    churn.join();
    EXPECT_EQ(request(fixture.port(), "GET", "/api/info").status, 200);
    RecordProperty("answered200", answered);
}

// A listing or tree asked for when the server has no descriptor left says so (503, come again)
// rather than that the folder is not there or is empty.
TEST(Faults, AnAnswerWithoutDescriptorsSaysToComeAgainRatherThanNotFound) {
    ServerFixture fixture;
    const std::string token = fixture.pair();
    std::filesystem::create_directories(fixture.share / "folder" / "sub");
    testsupport::writeFile(fixture.share / "folder" / "sub" / "f.txt", "f");
    for (const char* target : {"/api/list?path=folder", "/api/tree?path=folder"}) {
        SCOPED_TRACE(target);
        const std::size_t before = testsupport::openDescriptors();
        UniqueFd connection(testsupport::connectTo(fixture.port()));
        const std::string head =
            std::string("GET ") + target + " HTTP/1.1\r\nX-Transfer-Token: " + token + "\r\n";
        ASSERT_EQ(::send(connection.get(), head.data(), head.size(), MSG_NOSIGNAL),
                  ssize_t(head.size()));
        // The server has taken the connection (its descriptor is the second new one) before
        // the descriptors run out.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (testsupport::openDescriptors() < before + 2 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::string received;
        {
            testsupport::DescriptorsUsedUp used(0);
            ASSERT_EQ(::send(connection.get(), "\r\n", 2, MSG_NOSIGNAL), 2);
            char buffer[4096];
            for (ssize_t n; (n = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0;) {
                received.append(buffer, std::size_t(n));
            }
        }
        auto answer = testsupport::parseResponse(received);
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_EQ(answer.headers["retry-after"], "1");
        EXPECT_TRUE(answer.json()["error"].is_string());
        EXPECT_EQ(request(fixture.port(), "GET", target, {{"X-Transfer-Token", token}}).status,
                  200);
    }
}
