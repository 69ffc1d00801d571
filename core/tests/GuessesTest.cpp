#include "pairing/Guesses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using transfercore::pairing::Guesses;
using namespace std::chrono_literals;

namespace {

// Far from the clock's start, so "a day ago" is a time too.
const Guesses::Clock::time_point start = Guesses::Clock::time_point{} + 1000h;

std::string nth(int n) {
    return "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

}  // namespace

TEST(Guesses, AnIPv4AddressCountsAloneAndAnIPv6OneByItsSlash64) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
        {"fe80::1", "fe80::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& [peer, counted] : cases) EXPECT_EQ(Guesses::addressOf(peer), counted) << peer;
}

TEST(Guesses, OneAddressIsPausedLongerEachRoundUpToTheCapAndPausesNoOneElse) {
    Guesses guesses;
    auto now = start;
    std::vector<long long> pauses;
    while (pauses.size() < 9) {
        ASSERT_FALSE(guesses.pausedUntil("10.0.0.2", now));
        EXPECT_EQ(guesses.wrong("10.0.0.2", now).everyonePausedBy, 0u);
        EXPECT_FALSE(guesses.pausedUntil("10.0.0.3", now));
        EXPECT_FALSE(guesses.everyonePausedUntil(now));
        if (const auto until = guesses.pausedUntil("10.0.0.2", now)) {
            pauses.push_back(
                std::chrono::duration_cast<std::chrono::seconds>(*until - now).count());
            now = *until;
        } else {
            now += 1s;
        }
    }
    EXPECT_EQ(pauses, (std::vector<long long>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));

    // A right code from it clears what it earned.
    guesses.right("10.0.0.2");
    EXPECT_FALSE(guesses.pausedUntil("10.0.0.2", now));
    for (int i = 0; i < 4; ++i) guesses.wrong("10.0.0.2", now);
    EXPECT_FALSE(guesses.pausedUntil("10.0.0.2", now));
    guesses.wrong("10.0.0.2", now);
    EXPECT_EQ(*guesses.pausedUntil("10.0.0.2", now), now + 60s);
}

TEST(Guesses, SeveralAddressesPauseEveryoneForAsLongAsTheyKeepGuessing) {
    Guesses guesses;
    auto now = start;
    for (int a = 0; a < 3; ++a) EXPECT_EQ(guesses.wrong(nth(a), now).everyonePausedBy, 0u);
    now += 5min;
    EXPECT_EQ(guesses.wrong(nth(3), now).everyonePausedBy, 4u);
    EXPECT_EQ(*guesses.everyonePausedUntil(now), now + 60s);
    EXPECT_EQ(*guesses.pausedUntil("10.9.9.9", now), now + 60s);

    // Straight after the pause, one more wrong code from anyone starts it again...
    now += 60s;
    EXPECT_FALSE(guesses.pausedUntil("10.9.9.9", now));
    EXPECT_EQ(guesses.wrong("10.9.9.9", now).everyonePausedBy, 5u);
    // ...until the others have been quiet for the window: then it takes four again.
    now += Guesses::guessingWindow;
    EXPECT_EQ(guesses.wrong(nth(0), now).everyonePausedBy, 0u);
    EXPECT_FALSE(guesses.everyonePausedUntil(now));

    guesses.wrong(nth(1), now);
    guesses.wrong(nth(2), now);
    EXPECT_EQ(guesses.wrong(nth(3), now).everyonePausedBy, 4u);
    guesses.clear();
    EXPECT_FALSE(guesses.pausedUntil(nth(3), now));
}

TEST(Guesses, TheTableIsBoundedAndForgetsQuietAddresses) {
    Guesses guesses;
    for (int a = 0; a < 3000; ++a) guesses.wrong(nth(a), start);
    EXPECT_EQ(guesses.addressesKnown(), Guesses::mostAddresses);

    // An address paused at its longest is still known when the pause ends...
    auto now = start + 1h;
    for (int i = 0; i < 35; ++i) {
        if (const auto until = guesses.pausedUntil("10.99.0.1", now)) now = *until;
        guesses.wrong("10.99.0.1", now);
    }
    const auto until = *guesses.pausedUntil("10.99.0.1", now);
    EXPECT_EQ(until - now, Guesses::longestPause);
    // ...and a day after its last wrong code, nothing of it or of the others is left.
    now += Guesses::forgetAfter;
    guesses.wrong("10.0.0.1", now);
    EXPECT_EQ(guesses.addressesKnown(), 1u);
    guesses.wrong("10.99.0.1", now);
    EXPECT_EQ(guesses.addressesKnown(), 2u);
    EXPECT_FALSE(guesses.pausedUntil("10.99.0.1", now));
}
