/*
 * Compares, word for word, the texts that people get to read: the log lines of server events, the
 * descriptions of start-up errors and the short form of byte counts. The sizes inside the event
 * lines have the same form as those in the byte count cases, so a change of that form shows in
 * both places.
 */
#include "transfercore/ServerEvent.hpp"

#include <gtest/gtest.h>

using transfercore::formatBytes;
using transfercore::ServerError;
using transfercore::ServerEvent;

TEST(ServerEvent, TextsOfEveryCase) {
    // A lockout without a new code loses the whole second sentence and the full stop before it.
    // Device names are kept as given, double space included.
    const std::vector<std::pair<ServerEvent, std::string>> cases = {
        {ServerEvent::Paired{"Q10", "192.168.1.20"}, "Paired Q10 (192.168.1.20)"},
        {ServerEvent::Paired{"My  Phone", "1.2.3.4"}, "Paired My  Phone (1.2.3.4)"},
        {ServerEvent::WrongCode{"10.0.0.5"}, "Wrong pairing code from 10.0.0.5"},
        {ServerEvent::LockedOut{"042137"},
         "Too many wrong codes: pairing paused for a minute. New code: 042137"},
        {ServerEvent::LockedOut{std::nullopt}, "Too many wrong codes: pairing paused for a minute"},
        {ServerEvent::CodeGuessing{7, {}},
         "Someone on the network is trying pairing codes (from 7 addresses)"},
        {ServerEvent::Sending{"Photos/a.jpg", 1500000, "10.0.0.5"},
         "Sending Photos/a.jpg (1.5 MB) to 10.0.0.5"},
        {ServerEvent::Sent{"Photos/a.jpg", 1500000, "10.0.0.5"}, "Sent Photos/a.jpg to 10.0.0.5"},
        {ServerEvent::Failed{"Photos/a.jpg", "10.0.0.5"},
         "Stopped sending Photos/a.jpg to 10.0.0.5 (the phone disconnected)"},
        {ServerEvent::Receiving{"b.mov", 2000, "10.0.0.6"}, "Receiving b.mov (2 KB) from 10.0.0.6"},
        {ServerEvent::Received{"b (1).mov", 2000, "10.0.0.6"}, "Received b (1).mov from 10.0.0.6"},
    };
    for (const auto& [event, text] : cases) EXPECT_EQ(event.text(), text);
}

TEST(ServerError, Descriptions) {
    EXPECT_EQ(ServerError(ServerError::NotAFolder{"/tmp/x.txt"}).description(),
              "/tmp/x.txt isn't a folder.");
    EXPECT_EQ(ServerError(ServerError::Socket{"Permission denied"}).description(),
              "Couldn't start the server: Permission denied");
    const ServerError inUse(ServerError::PortInUse{8642});
    EXPECT_EQ(inUse.description(), "Port 8642 is already in use. Is Pellorin already running?");
    // A handler that calls only what() gets the same full sentence.
    EXPECT_STREQ(inUse.what(), inUse.description().c_str());
    EXPECT_TRUE(std::holds_alternative<ServerError::PortInUse>(inUse.value()));
}

TEST(FormatBytes, DecimalUnitsAndShortNumbers) {
    // Units step by 1000, with no decimals for KB, one for MB and two from GB up, and trailing
    // zeros dropped: 16777216 is 16.777 MB and gives 16.8 MB. Rounding can move a value up a unit:
    // 999999 would be 1000 KB, so it becomes 1 MB.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0 bytes"},          {1, "1 byte"},           {999, "999 bytes"},
        {1000, "1 KB"},          {1499, "1 KB"},          {1500, "2 KB"},
        {999499, "999 KB"},      {999999, "1 MB"},        {1500000, "1.5 MB"},
        {16777216, "16.8 MB"},   {1073741824, "1.07 GB"}, {4294967296, "4.29 GB"},
        {1000000000000, "1 TB"}, {-2000, "-2 KB"},        {INT64_MAX, "9.22 EB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatBytes(bytes), text) << bytes;
}
