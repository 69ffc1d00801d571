// The intake's policy for pending heads, without sockets: times are made up, and every bound
// gives way oldest first.
#include <gtest/gtest.h>

#include "net/HeadAdmission.hpp"

using transfercore::HeadAdmission;
using Verdict = HeadAdmission::Verdict;
using namespace std::chrono_literals;

namespace {

const HeadAdmission::Clock::time_point t0{std::chrono::hours(1)};

HeadAdmission::Options options() {
    HeadAdmission::Options o;
    o.headDeadline = 60s;
    o.perPeer = 10;
    o.grace = 1s;
    o.limit = 100;
    o.bytes = 1000;
    return o;
}

}  // namespace

TEST(HeadAdmission, APeerAtItsBoundGivesWayOldestFirstUnlessItIsBursting) {
    const HeadAdmission admission(options());
    const struct {
        const char* name;
        std::size_t peerHeads;
        std::chrono::milliseconds oldestAge;  // of the peer's oldest head, at `now`
        std::chrono::milliseconds newAge;     // of the new one
        Verdict verdict;
    } cases[] = {
        {"below the bound", 9, 30s, 0ms, Verdict::admit},
        {"at the bound, idle ones", 10, 30s, 0ms, Verdict::closeOldest},
        {"at the bound, all young", 10, 500ms, 0ms, Verdict::admit},
        {"young but past the burst bound", 40, 500ms, 0ms, Verdict::closeOldest},
        {"just below the burst bound", 39, 500ms, 0ms, Verdict::admit},
        {"the new one is the oldest", 10, 30s, 40s, Verdict::refuseNew},
        {"the new one is old, the rest young: no burst", 10, 500ms, 5s, Verdict::refuseNew},
    };
    const auto now = t0 + 2min;
    for (const auto& c : cases) {
        const auto oldestDeadline = now - c.oldestAge + 60s;
        const auto newDeadline = now - c.newAge + 60s;
        EXPECT_EQ(admission.forPeer(c.peerHeads, oldestDeadline, newDeadline, now), c.verdict)
            << c.name;
    }
}

TEST(HeadAdmission, TheBoundInAllTakesDrainingConnectionsFirst) {
    const HeadAdmission admission(options());
    const auto newer = t0 + 60s;
    const auto older = t0 + 30s;
    EXPECT_EQ(admission.forCount(99, 0, older, newer), Verdict::admit);
    EXPECT_EQ(admission.forCount(100, 0, older, newer), Verdict::closeOldest);
    EXPECT_EQ(admission.forCount(100, 0, newer, older), Verdict::refuseNew);
    // A draining connection's answer is out: it goes before any head, the new one included.
    EXPECT_EQ(admission.forCount(90, 10, newer, older), Verdict::closeOldest);
    EXPECT_EQ(admission.forCount(0, 100, std::nullopt, older), Verdict::closeOldest);
    EXPECT_TRUE(admission.full(50, 50));
    EXPECT_FALSE(admission.full(50, 49));
}

TEST(HeadAdmission, TheByteBudgetClosesTheOldestHeadWhichMayBeTheNewOne) {
    const HeadAdmission admission(options());
    const auto newer = t0 + 60s;
    const auto older = t0 + 30s;
    EXPECT_EQ(admission.forBytes(600, 400, older, newer), Verdict::admit);
    EXPECT_EQ(admission.forBytes(600, 401, older, newer), Verdict::closeOldest);
    EXPECT_EQ(admission.forBytes(600, 401, newer, older), Verdict::refuseNew);
    // Nothing of this intake's to close (the bytes are other servers'): the head is kept.
    EXPECT_EQ(admission.forBytes(5000, 10, std::nullopt, newer), Verdict::admit);
    // A pending head that grew is compared with itself as the oldest.
    EXPECT_EQ(admission.forBytes(1001, 0, newer, newer), Verdict::closeOldest);
}

TEST(HeadAdmission, WithoutALimitTheBoundInAllComesFromTheDescriptorLimit) {
    auto o = options();
    o.limit = 0;
    const HeadAdmission admission(o);
    EXPECT_EQ(admission.forCount(1, 0, t0, t0), Verdict::admit);
}
