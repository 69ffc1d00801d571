// The server process under faults it cannot prevent: running out of descriptors.
#include <gtest/gtest.h>

#include <future>

#include "Subprocess.hpp"
#include "TestSupport.hpp"
#include "transfercore/UniqueFd.hpp"

using clitest::freePort;
using clitest::Launch;
using clitest::Serving;
using testsupport::TempDir;
using transfercore::UniqueFd;

TEST(Faults, TheAcceptLoopRecoversWhenDescriptorsFreeUp) {
    TempDir share, state;
    const std::uint16_t port = freePort();
    Launch launch;
    launch.openFiles = 32;
    Serving pellorin({share.path().string(), "--port", std::to_string(port), "--state-dir",
                      state.path().string()},
                     launch);
    ASSERT_TRUE(pellorin.waitForOutput("Press Ctrl-C to stop.")) << pellorin.err();

    // Idle connections take every descriptor the server may open; the next one waits in the
    // listen queue while accept() fails.
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 40; ++i) {
        idle.emplace_back(testsupport::connectTo(port));
        ASSERT_TRUE(idle.back().valid());
    }
    auto waiting = std::async(std::launch::async, [port] {
        return testsupport::request(port, "GET", "/api/info").status;
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);

    idle.clear();  // the server's workers see the closes and give their descriptors back
    EXPECT_EQ(waiting.get(), 200);
    EXPECT_EQ(testsupport::request(port, "GET", "/api/info").status, 200);
    EXPECT_EQ(pellorin.err(), "");
}

// Under a low descriptor limit, idle connections give way to fresh requests rather than take
// every descriptor until their heads time out.
TEST(Faults, UnderALowDescriptorLimitIdleConnectionsGiveWay) {
    TempDir share, state;
    const std::uint16_t port = freePort();
    Launch launch;
    launch.openFiles = 128;
    Serving pellorin({share.path().string(), "--port", std::to_string(port), "--state-dir",
                      state.path().string()},
                     launch);
    ASSERT_TRUE(pellorin.waitForOutput("Press Ctrl-C to stop.")) << pellorin.err();

    std::vector<UniqueFd> idle;
    char from[16];
    for (int i = 0; i < 200; ++i) {
        std::snprintf(from, sizeof from, "127.0.0.%d", 2 + i % 4);
        idle.emplace_back(testsupport::connectFrom(from, port));
        ASSERT_TRUE(idle.back().valid());
    }
    auto fresh = std::async(std::launch::async, [port] {
        return testsupport::request(port, "GET", "/api/info").status;
    });
    ASSERT_EQ(fresh.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fresh.get(), 200);
}
