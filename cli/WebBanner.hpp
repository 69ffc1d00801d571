// Internal to pellorin. The banner's part for phones without the app: the page's address on
// each network, and a QR code that opens the page and pairs in one go.
#pragma once

#include "transfercore/TransferServer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellorin {

// The address the QR code opens: the first that is neither a USB or direct link (169.254.x.x)
// nor a virtual bridge, a Wi-Fi one (wl*) before the rest; else the first. Null when there is
// none.
const transfercore::LocalAddress* pageAddress(
    const std::vector<transfercore::LocalAddress>& addresses);

// A blank line, "In a phone's browser, open: http://{address}:{port}/" per address and then for
// `localName` (which outlives a new address; the QR code keeps the numeric address, which every
// phone's browser resolves), a blank line and pageQr(). Nothing without an address.
std::string webLines(const std::vector<transfercore::LocalAddress>& addresses, std::uint16_t port,
                     std::string_view pairingCode, bool colours,
                     const std::optional<std::string>& localName = std::nullopt);

// The QR code of the page at pageAddress() with the pairing code in its fragment; empty without
// an address.
std::string pageQr(const std::vector<transfercore::LocalAddress>& addresses, std::uint16_t port,
                   std::string_view pairingCode, bool colours);

// `text` as a QR code drawn with Unicode half blocks, two rows of modules per line, inside a
// quiet zone of 4 modules. With `colours` (for a terminal) both colours are set on every line,
// black modules on white whatever the terminal's own colours, and reset before each LF; without,
// light modules are drawn as blocks and dark ones left blank (plain text, for a dark
// background). Empty when it cannot be encoded.
std::string qrBlocks(std::string_view text, bool colours = false);

}  // namespace pellorin
