/*
 * Pins down the exact text the command line shows: how `visible` escapes bytes and characters that
 * could act on a terminal, and how `banner` lays out addresses, page links and the pairing code.
 * The banner tests fill a `BannerFacts`, compare the resulting string, then change a field or two
 * and compare again, so later checks depend on the values set before them. The last test takes the
 * output of `qrBlocks` apart by line and checks its shape, not its content.
 */
#include "Terminal.hpp"
#include "WebBanner.hpp"

#include <gtest/gtest.h>

using pellorin::banner;
using pellorin::BannerFacts;
using pellorin::visible;

TEST(Visible, ControlCharactersAreEscapedAndTheRestKept) {
    // Each row pairs raw input with its escaped form. The NUL row passes its length, 5, because a
    // plain literal would end at the NUL and lose the "x" after it.
    const std::pair<std::string, std::string> cases[] = {
        {"Photos/IMG 1.jpg", "Photos/IMG 1.jpg"},
        {"tab\there", "tab\\there"},
        {"a\nb\rc", "a\\nb\\rc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\slash"},
        {"Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xb7", "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xb7"},
        {"c1 \xc2\x85\xc2\x9b\xc2\x9f end \xc2\xa0", "c1 \\u0085\\u009b\\u009f end \xc2\xa0"},
        // Bytes outside well-formed UTF-8, a raw 0x9b (CSI to an 8-bit terminal) among them.
        {"raw \x9b[2J", "raw \\x9b[2J"},
        {"cut \xc3", "cut \\xc3"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
        // Characters that reorder or break the line around them: a name must not make a line
        // read as something else.
        {"invoice\u202Efdp.exe", "invoice\\u202efdp.exe"},
        {"\u2066a\u2069 \u202A\u202B\u202C\u202D", "\\u2066a\\u2069 \\u202a\\u202b\\u202c\\u202d"},
        {"mark\u200E\u200F\u061C", "mark\\u200e\\u200f\\u061c"},
        {"line\u2028para\u2029", "line\\u2028para\\u2029"},
        {"joiner\u200D kept \u2067", "joiner\u200D kept \\u2067"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(visible(text), shown) << shown;
}

TEST(Banner, AddressesAreNotedByInterfaceOrAsDirectLink) {
    BannerFacts facts{
        .root = "/home/me/Pictures",
        .uploadFolder = std::nullopt,
        .addresses = {{"192.168.1.20", "en0"}, {"169.254.3.4", "en5"}, {"10.0.0.2", "wg\x1b]0"}},
        .port = 8642,
        .pairingCode = "042137",
        .paired = 0};
    EXPECT_EQ(banner(facts),
              "Pellorin \u2014 sharing /home/me/Pictures (read-only)\n"
              "Uploads from the phone are off (add --allow-uploads to receive files)\n"
              "\n"
              "On the phone, connect to:\n"
              "    192.168.1.20:8642    (en0)\n"
              "    169.254.3.4:8642    (USB / direct link)\n"
              "    10.0.0.2:8642    (wg\\x1b]0)\n"
              "\n"
              "Pairing code: 042137\n"
              "Press Ctrl-C to stop.\n"
              "\n");

    // With no addresses the network hint takes the place of the list, and a newline in the folder
    // name must not start a new banner line.
    facts.addresses.clear();
    facts.root = "/tmp/new\nline";
    // Compares only what precedes "Pairing"; if that word were missing, the whole banner would be
    // compared and differ.
    EXPECT_EQ(banner(facts).substr(0, banner(facts).find("Pairing")),
              "Pellorin \u2014 sharing /tmp/new\\nline (read-only)\n"
              "Uploads from the phone are off (add --allow-uploads to receive files)\n"
              "\n"
              "No network found. Join a Wi-Fi network, or connect the phone by USB with "
              "Development Mode on.\n"
              "\n");
}

TEST(Banner, WithTheWebPageEachAddressGetsItsLinkAndTheFirstAQrCode) {
    BannerFacts facts;
    facts.root = "/srv/share";
    facts.addresses = {{"192.168.1.20", "wlan0"}, {"169.254.3.4", "usb0"}};
    facts.port = 8642;
    facts.pairingCode = "012345";
    const std::string off = banner(facts);
    EXPECT_EQ(off.find("browser"), std::string::npos);

    facts.web = true;
    const std::string on = banner(facts);
    const std::string lastAddress = "(USB / direct link)\n";
    // Starting at the last address line fixes the order as well as the text: addresses, a blank
    // line, one link per address, a blank line, then the QR code's first blocks.
    const std::string links = lastAddress + "\n" +
                              "In a phone's browser, open: http://192.168.1.20:8642/\n"
                              "In a phone's browser, open: http://169.254.3.4:8642/\n"
                              "\n\u2588\u2588";
    ASSERT_NE(on.find(links), std::string::npos) << on;
    // Everything else reads as without the page, which sits between the addresses and the code.
    const std::size_t at = off.find(lastAddress) + lastAddress.size();
    EXPECT_EQ(on.substr(0, at), off.substr(0, at));
    // Compares the tails by length from the end: were `off` 350 bytes and `at` 300, the last 50
    // bytes of `on` would have to match.
    EXPECT_EQ(on.substr(on.size() - (off.size() - at)), off.substr(at));

    // The name the system announces comes after the numbers; the QR code keeps a number.
    facts.localName = "studio.local";
    const std::string named = banner(facts);
    EXPECT_NE(named.find("open: http://169.254.3.4:8642/\n"
                         "In a phone's browser, open: http://studio.local:8642/\n\n"),
              std::string::npos)
        << named;
    // From the blank line before the first block onwards nothing may change, so the added name
    // leaves the QR code as it was.
    EXPECT_EQ(named.substr(named.find("\n\n\u2588")), on.substr(on.find("\n\n\u2588")));

    // `web` and `localName` are still set here, yet without an address no link is shown.
    facts.addresses.clear();
    EXPECT_EQ(banner(facts).find("browser"), std::string::npos);
}

TEST(Banner, TheQrCodeIsSquareWithALightMargin) {
    const std::string qr = pellorin::qrBlocks("http://192.168.1.20:8642/#code=012345");
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = qr.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(qr.substr(start, end - start));
    }
    // Must stop the test on failure, since `lines[0]` is read next.
    ASSERT_GE(lines.size(), 12u);
    const std::string full = "\u2588";
    // U+2588 takes three bytes in UTF-8, so a 99-byte line is 33 columns and needs 17 lines.
    const std::size_t columns = lines[0].size() / full.size();
    // Two rows of modules per line: as many lines as half the columns, rounded up.
    EXPECT_EQ(lines.size(), (columns + 1) / 2);
    for (std::size_t i = 0; i < columns; ++i) {
        EXPECT_EQ(lines[0].substr(i * full.size(), full.size()), full) << i;
    }
}
