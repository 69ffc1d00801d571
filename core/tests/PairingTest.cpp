/*
 * Exercises pairing by code over HTTP: how codes are drawn, what a right code yields, and when
 * wrong codes pause one address or everyone. Each server test starts a ServerFixture, reads its
 * current code, posts right or wrong codes to /api/pair and compares the status (200 paired, 403
 * wrong, 429 paused) with the token store and the event log. Wrong codes count against the address
 * they come from, so the choice of source address decides which pause a test reaches. Tests read
 * the code again after a pause for everyone, because a drawn code is replaced then.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "TestSupport.hpp"
#include "transfercore/TransferServer.hpp"

using testsupport::request;
using testsupport::requestFrom;
using testsupport::ServerFixture;
using transfercore::ServerEvent;
using transfercore::TokenStore;
using transfercore::TransferServer;

namespace {

int pairWith(const ServerFixture& fixture, const std::string& code) {
    return request(fixture.port(), "POST", "/api/pair?code=" + code).status;
}

// Never returns the code it is given: "000000" is itself a code the server can draw, so that one
// case gets "111111" instead.
std::string wrongCodeFor(const std::string& code) {
    return code == "000000" ? "111111" : "000000";
}

// Sends from the given loopback address, so a test can play several phones on one machine. The
// server counts wrong codes by that address.
int pairFrom(const char* from, const ServerFixture& fixture, const std::string& code) {
    return requestFrom(from, fixture.port(), "POST", "/api/pair?code=" + code).status;
}

// Loopback addresses, each a peer of its own to the server.
const char* const addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};

}  // namespace

// With a million possible codes, 20000 draws should repeat only about 200 times, so 19000 distinct
// ones leaves wide room for chance. A tenth of the codes start with 0, so a run without any is
// practically impossible, unless the zeros were being dropped.
TEST(Pairing, NewCodesAreSixDigitsWithLeadingZeros) {
    bool sawLeadingZero = false;
    std::set<std::string> distinct;
    for (int i = 0; i < 20000; ++i) {
        const std::string code = TransferServer::newCode();
        ASSERT_EQ(code.size(), 6u);
        ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
        sawLeadingZero |= code[0] == '0';
        distinct.insert(code);
    }
    EXPECT_TRUE(sawLeadingZero);
    EXPECT_GT(distinct.size(), 19000u);
}

TEST(Pairing, RightCodeIssuesATokenAndRaisesPaired) {
    ServerFixture fixture;
    const std::string code = fixture.server->pairingCode();
    // %09 is a percent-encoded tab, which lets the test tell the stored device name from the one
    // in the event.
    const auto answer =
        request(fixture.port(), "POST", "/api/pair?code=" + code + "&device=My%09Q10");
    ASSERT_EQ(answer.status, 200);
    const std::string token = answer.json()["token"];
    EXPECT_TRUE(fixture.store->isValid(token));
    EXPECT_EQ(fixture.store->all().at(0).device, "My Q10");  // stored with the tab as a space
    // The first event is read only once the log holds one; indexing an empty log would be
    // undefined.
    ASSERT_TRUE(fixture.log->waitFor(1));
    const auto paired = std::get<ServerEvent::Paired>(fixture.log->events()[0].value);
    EXPECT_EQ(paired.device, "My\tQ10");  // the event carries the name as sent
    EXPECT_EQ(paired.from, "127.0.0.1");

    // No device name pairs as "Phone"; the code stays, so a second phone gets its own token.
    const auto second = request(fixture.port(), "POST", "/api/pair?code=" + code);
    ASSERT_EQ(second.status, 200);
    EXPECT_NE(second.json()["token"], token);
    EXPECT_EQ(fixture.store->all().at(1).device, "Phone");
    EXPECT_EQ(fixture.server->pairingCode(), code);
}

TEST(Pairing, FourWrongCodesThenTheRightOne) {
    ServerFixture fixture;
    const std::string code = fixture.server->pairingCode();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pairWith(fixture, wrongCodeFor(code)), 403);
    EXPECT_EQ(request(fixture.port(), "POST", "/api/pair").status, 403);  // no code at all
    // That was the fifth wrong code: paused now.
    EXPECT_EQ(pairWith(fixture, fixture.server->pairingCode()), 429);

    // A second server is needed because the first now refuses this address even with the right
    // code.
    ServerFixture fresh;
    const std::string freshCode = fresh.server->pairingCode();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pairWith(fresh, wrongCodeFor(freshCode)), 403);
    EXPECT_EQ(pairWith(fresh, freshCode), 200);
    // The right code reset the count: four more wrong codes do not pause.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pairWith(fresh, wrongCodeFor(freshCode)), 403);
    EXPECT_EQ(pairWith(fresh, freshCode), 200);
    // Each attempt left one event: four wrong codes and a pairing, twice over, makes ten.
    EXPECT_EQ(fresh.log->texts().size(), 10u);
}

TEST(Pairing, FiveWrongCodesPauseTheirAddressUntilANewCode) {
    ServerFixture fixture;
    const std::string code = fixture.server->pairingCode();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pairWith(fixture, wrongCodeFor(code)), 403);
    EXPECT_EQ(fixture.server->pairingCode(), code);
    ASSERT_TRUE(fixture.log->waitFor(5));
    for (const ServerEvent& event : fixture.log->events()) {
        EXPECT_TRUE(std::holds_alternative<ServerEvent::WrongCode>(event.value)) << event.text();
    }

    const auto paused = request(fixture.port(), "POST", "/api/pair?code=" + code);
    EXPECT_EQ(paused.status, 429);
    EXPECT_EQ(paused.json()["error"], "Too many wrong codes. Wait a minute and try again.");
    EXPECT_EQ(fixture.log->events().size(), 5u);  // a refused request raises nothing

    // A new code lifts the pause at once.
    fixture.server->newPairingCode();
    // This comes from the same address that was just refused, so a 200 shows that its own pause
    // ended too.
    EXPECT_EQ(pairWith(fixture, fixture.server->pairingCode()), 200);
}

TEST(Pairing, AFixedCodeSurvivesThePauseForEveryone) {
    ServerFixture fixture("424242");
    for (int a = 0; a < 4; ++a) EXPECT_EQ(pairFrom(addresses[a], fixture, "000000"), 403);
    EXPECT_EQ(fixture.server->pairingCode(), "424242");
    ASSERT_TRUE(fixture.log->waitFor(6));
    EXPECT_EQ(fixture.log->texts().back(), "Too many wrong codes: pairing paused for a minute");
    EXPECT_EQ(pairFrom("127.0.0.9", fixture, "424242"), 429);
}

TEST(Pairing, ManyPhonesAtOnceAllGetDistinctTokensOnFile) {
    ServerFixture fixture;
    const std::string code = fixture.server->pairingCode();
    constexpr int phones = 50;
    // Sized before the threads start, so each thread writes its own element and nothing moves
    // under them; no lock is needed.
    std::vector<std::string> tokens(phones);
    std::vector<std::thread> threads;
    for (int i = 0; i < phones; ++i) {
        threads.emplace_back([&, i] {
            const auto answer = request(fixture.port(), "POST",
                                        "/api/pair?code=" + code + "&device=p" + std::to_string(i));
            // A refused phone leaves an empty string here, which the check for "" below then
            // catches.
            tokens[i] = answer.json().value("token", "");
        });
    }
    for (auto& t : threads) t.join();
    const std::set<std::string> distinct(tokens.begin(), tokens.end());
    EXPECT_EQ(distinct.size(), std::size_t(phones));
    EXPECT_EQ(distinct.count(""), 0u);

    // A second store opened on the same state directory sees only what was written to disk, not
    // what the server's store holds in memory.
    const TokenStore reloaded(fixture.state.path());
    ASSERT_EQ(reloaded.all().size(), std::size_t(phones));
    for (const auto& token : tokens) EXPECT_TRUE(reloaded.isValid(token));
}

TEST(Pairing, OneAddressGuessingNeverKeepsAnotherFromPairing) {
    ServerFixture fixture;
    const std::string code = fixture.server->pairingCode();
    const std::string wrong = wrongCodeFor(code);
    // Its round ends at the fifth wrong code; from then on it is answered as a pause.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pairFrom("127.0.0.2", fixture, wrong), 403);
    const auto paused = requestFrom("127.0.0.2", fixture.port(), "POST", "/api/pair?code=" + code);
    EXPECT_EQ(paused.status, 429);
    EXPECT_EQ(paused.json()["error"], "Too many wrong codes. Wait a minute and try again.");
    EXPECT_EQ(paused.headers.at("retry-after"), "60");

    // It keeps guessing while the owner's phone pairs from an address of its own.
    std::atomic<bool> paired{false};
    std::atomic<int> guesses{0};
    std::thread guesser([&] {
        while (!paired) {
            pairFrom("127.0.0.2", fixture, wrong);
            ++guesses;
        }
    });
    while (guesses < 20) std::this_thread::yield();
    const auto owner =
        requestFrom("127.0.0.3", fixture.port(), "POST", "/api/pair?code=" + code + "&device=Q10");
    // Must be set before the join, or the guesser would loop forever. Nothing between starting the
    // thread and joining it may return early, as an ASSERT would: destroying a joinable thread
    // ends the process.
    paired = true;
    guesser.join();
    EXPECT_EQ(owner.status, 200);
    EXPECT_TRUE(fixture.store->isValid(owner.json().value("token", "")));
    // Nobody else was paused and the code the owner reads stayed the same.
    EXPECT_EQ(fixture.server->pairingCode(), code);
    EXPECT_FALSE(fixture.server->pairingPausedUntil());
    for (const ServerEvent& event : fixture.log->events()) {
        EXPECT_FALSE(std::holds_alternative<ServerEvent::LockedOut>(event.value)) << event.text();
    }
}

TEST(Pairing, OnlySeveralAddressesGuessingAtOncePauseEveryone) {
    struct Case {
        int addresses;
        int wrongEach;
        bool everyonePaused;
    };
    // What counts is the number of addresses, not of wrong codes: three addresses with five each
    // (15) pause only themselves, while four with one each pause everyone. With {5, 2} the fourth
    // request starts the pause and the other six are refused.
    const Case cases[] = {{1, 12, false}, {3, 5, false}, {4, 1, true}, {5, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.addresses) + " addresses");
        ServerFixture fixture;
        const std::string code = fixture.server->pairingCode();
        // Going round the addresses in turn lets the fourth one guess in the first round, before
        // any address has used up its own five.
        for (int round = 0; round < c.wrongEach; ++round) {
            for (int a = 0; a < c.addresses; ++a)
                pairFrom(addresses[a], fixture, wrongCodeFor(code));
        }
        const int fresh = pairFrom("127.0.0.9", fixture, fixture.server->pairingCode());
        EXPECT_EQ(fresh, c.everyonePaused ? 429 : 200);
        EXPECT_EQ(fixture.server->pairingPausedUntil().has_value(), c.everyonePaused);
        EXPECT_EQ(fixture.server->pairingCode() != code, c.everyonePaused);  // a drawn code goes

        std::vector<std::string> notices;
        for (const ServerEvent& event : fixture.log->events()) {
            if (const auto* guessing = std::get_if<ServerEvent::CodeGuessing>(&event.value)) {
                notices.push_back(event.text());
                EXPECT_EQ(guessing->until, fixture.server->pairingPausedUntil());
            }
        }
        // One notice, when the fourth address's wrong code starts the pause: the rest are
        // refused without being counted.
        EXPECT_EQ(notices, c.everyonePaused
                               ? std::vector<std::string>{"Someone on the network is trying "
                                                          "pairing codes (from 4 addresses)"}
                               : std::vector<std::string>{});
    }
}

TEST(Pairing, EveryonesPauseIsAnnouncedBeforeTheLockoutAndANewCodeLiftsIt) {
    ServerFixture fixture;
    const std::string code = fixture.server->pairingCode();
    for (int a = 0; a < 4; ++a) EXPECT_EQ(pairFrom(addresses[a], fixture, wrongCodeFor(code)), 403);
    ASSERT_TRUE(fixture.log->waitFor(6));
    const auto texts = fixture.log->texts();
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[3], "Wrong pairing code from 127.0.0.5");
    EXPECT_EQ(texts[4], "Someone on the network is trying pairing codes (from 4 addresses)");
    // The text must match the code the server gives now, so the replacement was drawn before the
    // event was written.
    EXPECT_EQ(texts[5], "Too many wrong codes: pairing paused for a minute. New code: " +
                            fixture.server->pairingCode());

    fixture.server->newPairingCode();
    EXPECT_FALSE(fixture.server->pairingPausedUntil());
    EXPECT_EQ(pairFrom(addresses[0], fixture, fixture.server->pairingCode()), 200);
}
