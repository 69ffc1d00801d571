#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "TestSupport.hpp"
#include "transfercore/TransferServer.hpp"

using testsupport::request;
using testsupport::ServerFixture;
using transfercore::ServerEvent;
using transfercore::TokenStore;
using transfercore::TransferServer;

namespace {

int pairWith(const ServerFixture& fixture, const std::string& code) {
    return request(fixture.port(), "POST", "/api/pair?code=" + code).status;
}

std::string wrongCodeFor(const std::string& code) {
    return code == "000000" ? "111111" : "000000";
}

}  // namespace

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
    const auto answer =
        request(fixture.port(), "POST", "/api/pair?code=" + code + "&device=My%09Q10");
    ASSERT_EQ(answer.status, 200);
    const std::string token = answer.json()["token"];
    EXPECT_TRUE(fixture.store->isValid(token));
    EXPECT_EQ(fixture.store->all().at(0).device, "My Q10");  // stored with the tab as a space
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

    ServerFixture fresh;
    const std::string freshCode = fresh.server->pairingCode();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pairWith(fresh, wrongCodeFor(freshCode)), 403);
    EXPECT_EQ(pairWith(fresh, freshCode), 200);
    // The right code reset the count: four more wrong codes do not pause.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pairWith(fresh, wrongCodeFor(freshCode)), 403);
    EXPECT_EQ(pairWith(fresh, freshCode), 200);
    EXPECT_EQ(fresh.log->texts().size(), 10u);
}

TEST(Pairing, FiveWrongCodesPauseAndReplaceTheCode) {
    ServerFixture fixture;
    const std::string oldCode = fixture.server->pairingCode();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pairWith(fixture, wrongCodeFor(oldCode)), 403);
    const std::string newCode = fixture.server->pairingCode();
    EXPECT_NE(newCode, oldCode);

    ASSERT_TRUE(fixture.log->waitFor(6));
    const auto events = fixture.log->events();
    ASSERT_EQ(events.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(std::holds_alternative<ServerEvent::WrongCode>(events[i].value));
    }
    EXPECT_EQ(events[5].text(),
              "Too many wrong codes: pairing paused for a minute. New code: " + newCode);

    const auto paused = request(fixture.port(), "POST", "/api/pair?code=" + newCode);
    EXPECT_EQ(paused.status, 429);
    EXPECT_EQ(paused.json()["error"], "Too many wrong codes. Wait a minute and try again.");
    EXPECT_EQ(pairWith(fixture, oldCode), 429);
    EXPECT_EQ(fixture.log->events().size(), 6u);  // a refused request raises nothing

    // A new code lifts the pause at once.
    fixture.server->newPairingCode();
    EXPECT_EQ(pairWith(fixture, fixture.server->pairingCode()), 200);
}

TEST(Pairing, AFixedCodeSurvivesThePause) {
    ServerFixture fixture("424242");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pairWith(fixture, "000000"), 403);
    EXPECT_EQ(fixture.server->pairingCode(), "424242");
    ASSERT_TRUE(fixture.log->waitFor(6));
    EXPECT_EQ(fixture.log->texts().back(), "Too many wrong codes: pairing paused for a minute");
    EXPECT_EQ(pairWith(fixture, "424242"), 429);
}

TEST(Pairing, ManyPhonesAtOnceAllGetDistinctTokensOnFile) {
    ServerFixture fixture;
    const std::string code = fixture.server->pairingCode();
    constexpr int phones = 50;
    std::vector<std::string> tokens(phones);
    std::vector<std::thread> threads;
    for (int i = 0; i < phones; ++i) {
        threads.emplace_back([&, i] {
            const auto answer = request(fixture.port(), "POST",
                                        "/api/pair?code=" + code + "&device=p" + std::to_string(i));
            tokens[i] = answer.json().value("token", "");
        });
    }
    for (auto& t : threads) t.join();
    const std::set<std::string> distinct(tokens.begin(), tokens.end());
    EXPECT_EQ(distinct.size(), std::size_t(phones));
    EXPECT_EQ(distinct.count(""), 0u);

    const TokenStore reloaded(fixture.state.path());
    ASSERT_EQ(reloaded.all().size(), std::size_t(phones));
    for (const auto& token : tokens) EXPECT_TRUE(reloaded.isValid(token));
}
