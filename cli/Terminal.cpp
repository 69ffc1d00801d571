/*
 * Builds the texts for the terminal as strings and writes nothing itself. visible() is the filter
 * the others rely on: it consumes its input from the front, asks sequenceLength() whether the next
 * bytes are well-formed UTF-8, and either copies them or replaces them with an escape. banner()
 * and eventLine() add their own LF after filtering, since an LF that went through the filter would
 * come out as a backslash and an n.
 */
#include "Terminal.hpp"

#include "WebBanner.hpp"
#include "transfercore/Text.hpp"

#include <cstdio>
#include <ctime>

namespace pellorin {

namespace {

// The length of the well-formed UTF-8 sequence that starts `text`, or 0.
std::size_t sequenceLength(std::string_view text) {
    // Needs a non-empty `text`, because the lead byte is read unchecked; the loop in visible()
    // guarantees that.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII, and 80 to BF
    // because they are continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off at the end of the text is rejected before
    // its missing bytes are read. The narrowed range applies to the second byte only; later bytes
    // may be anything from 80 to BF.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

void appendEscape(std::string& out, const char* prefix, unsigned char value) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "%s%02x", prefix, value);
    out += escape;
}

}  // namespace

// Each pass removes at least one byte, so the loop ends on any input. An ESC followed by "[2J"
// comes out as the plain characters "\x1b[2J".
std::string visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            text.remove_prefix(1);
        } else if (c < 0x80) {
            if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else {
                appendEscape(out, "\\x", c);
            }
            text.remove_prefix(1);
        } else if (const std::size_t length = sequenceLength(text); length == 0) {
            // A stray byte from 0x80 to 0x9F is itself a C1 control to an 8-bit terminal.
            appendEscape(out, "\\x", c);
            // Only the bad byte is dropped, so the next one is judged afresh: E2 followed by 41
            // gives "\xe2A".
            text.remove_prefix(1);
        } else if (c == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) {
            appendEscape(out, "\\u00", static_cast<unsigned char>(text[1]));
            text.remove_prefix(2);
        } else if (transfercore::text::layoutControlAt(text, 0) == length) {
            // Bidirectional controls and line separators reorder or break what follows them.
            unsigned point = static_cast<unsigned char>(text[0]) & (length == 2 ? 0x1F : 0x0F);
            for (std::size_t i = 1; i < length; ++i) {
                point = point << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
            }
            // Room for any unsigned value, so the fortified build can prove nothing is cut off.
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u%04x", point);
            out += escape;
            text.remove_prefix(length);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return out;
}

std::string banner(const BannerFacts& facts) {
    std::string out = "Pellorin \u2014 sharing " + visible(facts.root) + " (read-only)\n";
    if (facts.uploadFolder) {
        out += "Files from the phone go to " + visible(*facts.uploadFolder) + "\n";
    } else {
        out += "Uploads from the phone are off (add --allow-uploads to receive files)\n";
    }
    out += "\n";
    if (facts.addresses.empty()) {
        out +=
            "No network found. Join a Wi-Fi network, or connect the phone by USB with "
            "Development Mode on.\n";
    } else {
        out += "On the phone, connect to:\n";
        for (const auto& [address, interface] : facts.addresses) {
            // 169.254.x.x is the link-local range, which a host gives itself when no address was
            // assigned; the label then replaces the interface name.
            const bool direct = address.starts_with("169.254.");
            out += "    " + visible(address) + ":" + std::to_string(facts.port) + "    (" +
                   (direct ? std::string("USB / direct link") : visible(interface)) + ")\n";
        }
    }
    // With no addresses webLines() returns an empty string, so the "No network found" text stands
    // alone even when the page is on.
    if (facts.web)
        out += webLines(facts.addresses, facts.port, facts.pairingCode, facts.colours,
                        facts.localName);
    out += "\n";
    out += "Pairing code: " + visible(facts.pairingCode);
    if (facts.paired > 0) {
        out += "    (" + std::to_string(facts.paired) + " phone" + (facts.paired == 1 ? "" : "s") +
               " already paired)";
    }
    out += "\n";
    out += "Press Ctrl-C to stop.\n";
    out += "\n";
    return out;
}

std::string clockTime(std::chrono::system_clock::time_point moment) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    // The placeholder has the same eight characters as a real time, so event lines stay aligned
    // when the conversion fails.
    if (::localtime_r(&seconds, &local) == nullptr) return "--:--:--";
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string eventLine(std::string_view clock, std::string_view text) {
    std::string line;
    // The 3 covers the two spaces and the LF. Escapes can make the text longer, in which case the
    // string simply grows. The clock text goes in as given; only `text` is filtered.
    line.reserve(clock.size() + text.size() + 3);
    line.append(clock);
    line += "  ";
    line += visible(text);
    line += "\n";
    return line;
}

}  // namespace pellorin
