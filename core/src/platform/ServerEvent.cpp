/*
 * Turns the server's events and start-up errors into the English sentences shown to the user.
 * text() and describe() each visit a variant with one lambda per alternative, and sizes in those
 * sentences go through formatBytes(). An alternative without a matching lambda fails to compile,
 * so a new kind of event or error needs its wording added here.
 */
#include "transfercore/ServerEvent.hpp"

#include <cmath>
#include <cstdio>

namespace transfercore {

namespace {

// Inherits from every lambda given to it. The using declaration puts their call operators in one
// overload set; without it, a call would be ambiguous between the bases.
template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
// Lets `Overloaded{...}` deduce its bases from the lambdas, whose types cannot be written out.
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}  // namespace

std::string formatBytes(std::int64_t bytes) {
    // Decimal units like a file manager shows sizes: whole kilobytes, one fraction digit for
    // megabytes, two beyond; trailing zeros dropped.
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr int digits[] = {0, 1, 2, 2, 2, 2};
    // Taken as a double because the most negative 64-bit value has no positive integer
    // counterpart.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    if (magnitude < 1000) {
        return std::to_string(bytes) + (magnitude == 1 ? " byte" : " bytes");
    }
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // Rounding comes before the choice of unit, so that no size reads as 1000 of the smaller one:
    // 999,600 bytes round to 1000 KB, so the unrounded 999.6 is divided again and gives "1 MB".
    // The last unit takes whatever is left.
    for (;;) {
        const double scale = std::pow(10.0, digits[unit]);
        const double rounded = std::round(std::fabs(value) * scale) / scale;
        if (rounded < 1000 || unit + 1 == std::size(units)) {
            value = std::copysign(rounded, value);
            break;
        }
        value /= 1000;
        ++unit;
    }
    char number[64];
    std::snprintf(number, sizeof number, "%.*f", digits[unit], value);
    std::string text = number;
    // Whole kilobytes print without a point, and stripping their zeros would turn "500" into "5".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text + " " + units[unit];
}

std::string ServerEvent::text() const {
    return std::visit(
        Overloaded{
            [](const Paired& e) { return "Paired " + e.device + " (" + e.from + ")"; },
            [](const WrongCode& e) { return "Wrong pairing code from " + e.from; },
            [](const LockedOut& e) {
                std::string text = "Too many wrong codes: pairing paused for a minute";
                if (e.newCode) text += ". New code: " + *e.newCode;
                return text;
            },
            [](const Sending& e) {
                return "Sending " + e.path + " (" + formatBytes(e.bytes) + ") to " + e.to;
            },
            [](const Sent& e) { return "Sent " + e.path + " to " + e.to; },
            [](const Failed& e) {
                return "Stopped sending " + e.path + " to " + e.to + " (the phone disconnected)";
            },
            [](const Receiving& e) {
                return "Receiving " + e.name + " (" + formatBytes(e.bytes) + ") from " + e.from;
            },
            [](const Received& e) { return "Received " + e.name + " from " + e.from; },
            [](const Progress& e) {
                // The direction is the phone's: its download is what this server sends.
                const bool down = e.direction == Progress::Direction::download;
                std::string text = (down ? "Sending " : "Receiving ") + e.name +
                                   (down ? " to " : " from ") + e.peer + ": " +
                                   formatBytes(e.bytes) + " of " + formatBytes(e.total);
                if (e.stage == Progress::Stage::interrupted) text += " (interrupted)";
                return text;
            },
            [](const CodeGuessing& e) {
                return "Someone on the network is trying pairing codes (from " +
                       std::to_string(e.addresses) + " addresses)";
            },
        },
        value);
}

std::string ServerError::describe(const Value& value) {
    return std::visit(Overloaded{
                          [](const NotAFolder& e) { return e.path + " isn't a folder."; },
                          [](const Socket& e) { return "Couldn't start the server: " + e.message; },
                          [](const PortInUse& e) {
                              return "Port " + std::to_string(e.port) +
                                     " is already in use. Is Pellorin already running?";
                          },
                      },
                      value);
}

}  // namespace transfercore
