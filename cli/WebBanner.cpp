#include "WebBanner.hpp"

#include <qrencode.h>

#include <memory>

namespace pellorin {

namespace {
// Scanners need a light margin around the code; two modules is what they manage with.
constexpr int quietZone = 2;
}  // namespace

std::string qrBlocks(std::string_view text) {
    const std::string input(text);
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) return {};
    const int width = code->width;
    const int full = width + 2 * quietZone;
    const auto light = [&](int row, int column) {
        row -= quietZone;
        column -= quietZone;
        if (row < 0 || column < 0 || row >= width || column >= width) return true;
        return (code->data[row * width + column] & 1) == 0;
    };
    std::string out;
    for (int row = 0; row < full; row += 2) {
        for (int column = 0; column < full; ++column) {
            const bool top = light(row, column);
            const bool bottom = row + 1 < full ? light(row + 1, column) : false;
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        out += "\n";
    }
    return out;
}

std::string webLines(const std::vector<transfercore::LocalAddress>& addresses, std::uint16_t port,
                     std::string_view pairingCode) {
    if (addresses.empty()) return {};
    std::string out = "\n";
    for (const auto& address : addresses) {
        out += "In a phone's browser, open: http://" + address.address + ":" +
               std::to_string(port) + "/\n";
    }
    out += "\n";
    out += qrBlocks("http://" + addresses.front().address + ":" + std::to_string(port) +
                    "/#code=" + std::string(pairingCode));
    return out;
}

}  // namespace pellorin
