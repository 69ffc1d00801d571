/*
 * Produces what a phone needs to open the page in a browser: plain URLs to type and one QR code.
 * webLines() lists the URLs and ends with pageQr(), which takes the address chosen by
 * pageAddress(), adds the pairing code and has qrBlocks() draw the result. Nothing is kept between
 * calls, so pageQr() can be called again on its own when the pairing code changes. An empty string
 * is the answer both to a missing address and to a failed encoding.
 */
#include "WebBanner.hpp"

#include <qrencode.h>

#include <memory>

namespace pellorin {

namespace {

// The margin the QR standard asks for; scanners lose codes that sit close to other dark cells.
constexpr int quietZone = 4;

// The 256-colour palette's pure black and white: the 16 basic colours are themed by many
// terminals (a "white" that is grey, a "black" that is navy), these two are not.
constexpr std::string_view darkCode = "16";
constexpr std::string_view lightCode = "231";

// Lower is better: 0 for Wi-Fi, 1 for other interfaces such as eth0, 2 for bridges and tunnels, 3
// for link-local addresses. The address is tested before the name, so a wlan0 that has only a
// 169.254 address still ranks last.
int rank(const transfercore::LocalAddress& address) {
    const auto named = [&](std::string_view prefix) {
        return address.interface.starts_with(prefix);
    };
    if (address.address.starts_with("169.254.")) return 3;
    if (named("docker") || named("br-") || named("virbr") || named("veth") || named("vmnet") ||
        named("lxc") || named("tun") || named("tap") || named("wg")) {
        return 2;
    }
    return named("wl") ? 0 : 1;
}

}  // namespace

const transfercore::LocalAddress* pageAddress(
    const std::vector<transfercore::LocalAddress>& addresses) {
    const transfercore::LocalAddress* best = nullptr;
    for (const auto& address : addresses) {
        // The strict comparison keeps the earliest of equally ranked addresses. The result points
        // into the caller's vector and is valid only while that vector is unchanged.
        if (!best || rank(address) < rank(*best)) best = &address;
    }
    return best;
}

std::string qrBlocks(std::string_view text, bool colours) {
    // The library reads up to a NUL, which a string_view does not promise, hence the copy.
    const std::string input(text);
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) return {};
    const int width = code->width;
    const int full = width + 2 * quietZone;
    // Past the last row (the size is odd) counts as margin.
    const auto light = [&](int row, int column) {
        row -= quietZone;
        column -= quietZone;
        if (row < 0 || column < 0 || row >= width || column >= width) return true;
        // The lowest bit of a libqrencode module is set when it is dark.
        return (code->data[row * width + column] & 1) == 0;
    };
    const auto colour = [](bool isLight) { return isLight ? lightCode : darkCode; };
    std::string out;
    for (int row = 0; row < full; row += 2) {
        // Both start empty on every line, which matches neither colour code, so the first column
        // sets both again after the reset that ended the line before. Later columns emit a code
        // only when the colour changes.
        std::string_view fg, bg;
        for (int column = 0; column < full; ++column) {
            const bool top = light(row, column);
            // A code 29 modules wide gives 37 rows with its margin, so the 19th line has no lower
            // row. With colours that half is drawn as light margin; without, it stays blank.
            const bool bottom = row + 1 < full || colours ? light(row + 1, column) : false;
            if (!colours) {
                out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
                continue;
            }
            // The upper half in the foreground colour, the lower in the background colour.
            if (fg != colour(top)) {
                fg = colour(top);
                out.append("\033[38;5;").append(fg).append("m");
            }
            if (bg != colour(bottom)) {
                bg = colour(bottom);
                out.append("\033[48;5;").append(bg).append("m");
            }
            out += "\u2580";
        }
        // Resetting before the LF keeps the background colour from spilling past the code.
        if (colours) out += "\033[0m";
        out += "\n";
    }
    return out;
}

std::string pageQr(const std::vector<transfercore::LocalAddress>& addresses, std::uint16_t port,
                   std::string_view pairingCode, bool colours) {
    const transfercore::LocalAddress* address = pageAddress(addresses);
    if (!address) return {};
    // The pairing code sits in the fragment, which a browser does not include in its request. It
    // is inserted as given, without percent-encoding.
    return qrBlocks("http://" + address->address + ":" + std::to_string(port) +
                        "/#code=" + std::string(pairingCode),
                    colours);
}

std::string webLines(const std::vector<transfercore::LocalAddress>& addresses, std::uint16_t port,
                     std::string_view pairingCode, bool colours,
                     const std::optional<std::string>& localName) {
    // This also drops the line for `localName`, even when a name is set.
    if (addresses.empty()) return {};
    std::string out = "\n";
    for (const auto& address : addresses) {
        out += "In a phone's browser, open: http://" + address.address + ":" +
               std::to_string(port) + "/\n";
    }
    if (localName && !localName->empty()) {
        out +=
            "In a phone's browser, open: http://" + *localName + ":" + std::to_string(port) + "/\n";
    }
    out += "\n";
    out += pageQr(addresses, port, pairingCode, colours);
    return out;
}

}  // namespace pellorin
