// Internal to pellorin. What the tool writes on the terminal: the banner, the event lines, and
// the escaping that keeps text from the phone or the disk from acting on the terminal.
#pragma once

#include "transfercore/TransferServer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellorin {

// `text` with every control character made visible: TAB, LF and CR as \t, \n and \r, the other
// C0 controls and DEL as \xNN, the C1 controls U+0080-U+009F as \u00NN, and every byte that is
// not part of well-formed UTF-8 as \xNN, and the bidirectional controls and the line and
// paragraph separators as \uNNNN. Everything else, backslashes included, is unchanged.
std::string visible(std::string_view text);

// What the banner shows; paths and interface names as the system gives them.
struct BannerFacts {
    std::string root;
    std::optional<std::string> uploadFolder;
    std::vector<transfercore::LocalAddress> addresses;
    std::uint16_t port = 0;
    std::string pairingCode;
    std::size_t paired = 0;
    bool web = false;      // the page for phones without the app is served
    bool colours = false;  // a terminal: its QR code is drawn with both colours set
    // This computer's name on the local network ("studio.local") while the page is announced.
    std::optional<std::string> localName = std::nullopt;
};

// The banner printed once the server runs: every line ends with LF, the last one is empty.
std::string banner(const BannerFacts& facts);

// The local time of `moment` as "HH:mm:ss" (hours 00 to 23). Safe on any thread.
std::string clockTime(std::chrono::system_clock::time_point moment);

// One line of the activity output: the time, two spaces, the visible text and LF.
std::string eventLine(std::string_view clock, std::string_view text);

}  // namespace pellorin
