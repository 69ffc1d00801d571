// Internal to pellorin. The banner's part for phones without the app: the page's address on
// each network, and a QR code that opens the page and pairs in one go.
#pragma once

#include "transfercore/TransferServer.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellorin {

// A blank line, "In a phone's browser, open: http://{address}:{port}/" per address, and the QR
// code of the first address's page with the pairing code in its fragment. Nothing without an
// address.
std::string webLines(const std::vector<transfercore::LocalAddress>& addresses, std::uint16_t port,
                     std::string_view pairingCode);

// `text` as a QR code drawn with Unicode half blocks, two rows of modules per line, light
// modules drawn and dark ones left blank (for a terminal's dark background), with a quiet zone.
// Empty when it cannot be encoded.
std::string qrBlocks(std::string_view text);

}  // namespace pellorin
