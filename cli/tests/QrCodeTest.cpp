// The QR code as a person scans it: the terminal's capture drawn as a picture, cell by cell as a
// terminal with a white or a black background would show it, and read back by zbarimg.
#include "Subprocess.hpp"
#include "TestSupport.hpp"
#include "WebBanner.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

using testsupport::TempDir;

namespace {

// The full path serves both the check that skips a test and the command in decoded(), so the two
// cannot disagree about which program is meant.
constexpr const char* zbarimg = "/usr/bin/zbarimg";

// One character cell of the capture: the colours its upper and lower halves are drawn in.
struct Cell {
    // True is light, false is dark. A cell is one module wide and two modules high, so a line of
    // the drawing carries two rows of the code.
    bool topLight, bottomLight;
};

// Colours as the drawing may set them: light (1), dark (0), or the terminal's default (-1).
int lightness(int paletteCode) {
    // Indexes in the 256-colour palette: 0 and 16 are black, 7, 15 and 231 are white or near it. A
    // colour outside these falls to -1 and is then drawn as if it were the terminal's default.
    if (paletteCode == 16 || paletteCode == 0) return 0;
    if (paletteCode == 231 || paletteCode == 15 || paletteCode == 7) return 1;
    return -1;
}

// The last run of lines holding half blocks in `capture` (ANSI colours and all), as cells on a
// terminal whose default background is light (`whiteTerminal`) or dark, its text the other.
std::vector<std::vector<Cell>> lastDrawing(const std::string& capture, bool whiteTerminal) {
    // `current` gathers the run being read and `rows` keeps the last run that ended, so a later
    // drawing replaces an earlier one.
    std::vector<std::vector<Cell>> rows, current;
    std::size_t start = 0;
    while (start < capture.size()) {
        std::size_t end = capture.find('\n', start);
        if (end == std::string::npos) end = capture.size();
        const std::string line = capture.substr(start, end - start);
        start = end + 1;
        // Colours start afresh on each line, so a drawing reads correctly here only if every line
        // sets its own.
        int fg = -1, bg = -1;  // see lightness()
        std::vector<Cell> cells;
        for (std::size_t i = 0; i < line.size();) {
            if (line.compare(i, 2, "\033[") == 0) {
                const std::size_t m = line.find('m', i);
                std::vector<int> codes;
                // Splits the numbers between "\033[" and "m": "\033[38;5;231;48;5;16m" gives 38,
                // 5, 231, 48, 5, 16. atoi stops by itself at the next ';' or at the 'm'.
                for (std::size_t p = i + 2; p < m;) {
                    codes.push_back(std::atoi(line.c_str() + p));
                    p = line.find(';', p);
                    p = p == std::string::npos || p > m ? m : p + 1;
                }
                for (std::size_t c = 0; c < codes.size(); ++c) {
                    const int code = codes[c];
                    if (code == 0) fg = bg = -1;
                    // 38;5;n and 48;5;n are one setting of three numbers. The 5 and n must be
                    // skipped, or the 47 in 38;5;47 would also be taken as a light background.
                    if ((code == 38 || code == 48) && c + 2 < codes.size() && codes[c + 1] == 5) {
                        (code == 38 ? fg : bg) = lightness(codes[c + 2]);
                        c += 2;
                    } else if (code >= 30 && code <= 37) {
                        // Of the eight basic colours only white counts as light. Among the bright
                        // ones below it is the reverse: only bright black counts as dark.
                        fg = code == 37;
                    } else if (code >= 90 && code <= 97) {
                        fg = code != 90;
                    } else if (code >= 40 && code <= 47) {
                        bg = code == 47;
                    } else if (code >= 100 && code <= 107) {
                        bg = code != 100;
                    } else if (code == 39) {
                        fg = -1;
                    } else if (code == 49) {
                        bg = -1;
                    }
                }
                i = m + 1;
                continue;
            }
            // A default colour is settled here by the terminal: on a white one the text is dark
            // and the background light, on a black one the other way round.
            const bool front = fg < 0 ? !whiteTerminal : fg == 1;
            const bool back = bg < 0 ? whiteTerminal : bg == 1;
            // The upper half block paints its top in the text colour and leaves its bottom in the
            // background. With light text on dark it gives {true, false}; the lower half block
            // gives the opposite.
            if (line.compare(i, 3, "\u2580") == 0) {
                cells.push_back({front, back});
            } else if (line.compare(i, 3, "\u2584") == 0) {
                cells.push_back({back, front});
            } else if (line.compare(i, 3, "\u2588") == 0) {
                cells.push_back({front, front});
            } else if (line[i] == ' ') {
                cells.push_back({back, back});
            } else if (line[i] != '\r') {
                cells.clear();  // text: not a line of the drawing
                break;
            }
            // Each block character takes three bytes in UTF-8, a space or a carriage return one.
            // The carriage return comes from a terminal capture and adds no cell.
            i += line[i] == ' ' || line[i] == '\r' ? 1 : 3;
        }
        // A line counts only if it has an upper half block and no other text. A blank line or one
        // of spaces alone therefore ends the run.
        const bool drawn = line.find("\u2580") != std::string::npos && !cells.empty();
        if (drawn) {
            current.push_back(std::move(cells));
        } else if (!current.empty()) {
            // The finished run replaces the one before it. A moved-from vector has no promised
            // content, hence the clear() before it is filled again.
            rows = std::move(current);
            current.clear();
        }
    }
    // A drawing that reaches the end of the capture has had no later line to close it, so it is
    // still in `current`.
    return current.empty() ? rows : current;
}

// The cells as a grey-scale picture, 4 pixels a module, inside a margin of the terminal's
// background; then what zbarimg reads in it ("" when it finds no code).
std::string decoded(const std::vector<std::vector<Cell>>& drawing, bool whiteTerminal,
                    const std::filesystem::path& picture) {
    constexpr int scale = 4, margin = 8;
    // The first row sets the width for all, so the rows must be equally long. 40 cells by 20 lines
    // give (40 + 16) * 4 = 224 pixels across and (20 * 2 + 16) * 4 = 224 down.
    const int columns = static_cast<int>(drawing.empty() ? 0 : drawing.front().size());
    const int width = (columns + 2 * margin) * scale;
    const int height = (static_cast<int>(drawing.size()) * 2 + 2 * margin) * scale;
    // Everything starts as the terminal's background, so the margin needs no drawing of its own.
    std::string pixels(static_cast<std::size_t>(width * height),
                       static_cast<char>(whiteTerminal ? 255 : 0));
    for (std::size_t row = 0; row < drawing.size(); ++row) {
        for (std::size_t column = 0; column < drawing[row].size(); ++column) {
            for (int half = 0; half < 2; ++half) {
                const bool light =
                    half == 0 ? drawing[row][column].topLight : drawing[row][column].bottomLight;
                // The lower half of row 1 is module row 3, counted from 0, and starts at pixel
                // line (8 + 2 + 1) * 4 = 44.
                const int top = (margin + static_cast<int>(row) * 2 + half) * scale;
                const int left = (margin + static_cast<int>(column)) * scale;
                for (int y = 0; y < scale; ++y) {
                    for (int x = 0; x < scale; ++x) {
                        pixels[static_cast<std::size_t>((top + y) * width + left + x)] =
                            static_cast<char>(light ? 255 : 0);
                    }
                }
            }
        }
    }
    {
        // The inner block closes the stream, and so writes out its buffer, before zbarimg opens
        // the picture.
        std::ofstream out(picture, std::ios::binary);
        out << "P5\n" << width << " " << height << "\n255\n" << pixels;
    }
    // --raw leaves out the prefix naming the kind of code, so the output is the bare text and can
    // be compared with the address.
    const std::string command =
        std::string(zbarimg) + " --quiet --raw " + picture.string() + " 2>/dev/null";
    // A null from popen is not passed to pclose; the loop below then reads nothing and the result
    // is "".
    const std::unique_ptr<FILE, decltype(&::pclose)> reader(::popen(command.c_str(), "r"),
                                                            &::pclose);
    std::string text;
    char buffer[512];
    while (reader && std::fgets(buffer, sizeof buffer, reader.get()) != nullptr) text += buffer;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

// Works on the text of qrBlocks() directly, without starting the program. One drawing is read
// under both backgrounds, so it passes only if it sets its own colours instead of leaning on the
// terminal's.
TEST(QrCode, ScansOnAWhiteAndOnABlackTerminal) {
    if (!std::filesystem::exists(zbarimg)) GTEST_SKIP() << "needs zbarimg (zbar-tools)";
    TempDir dir;
    const std::string page = "http://192.168.1.20:8642/#code=012345";
    const std::string drawn = pellorin::qrBlocks(page, /*colours=*/true);
    for (const bool white : {true, false}) {
        SCOPED_TRACE(white ? "white" : "black");
        const auto cells = lastDrawing(drawn, white);
        // The checks below index the first rows, so an empty drawing has to end the test here.
        ASSERT_FALSE(cells.empty());
        // Four light modules all round: the first two lines and the first four columns.
        for (std::size_t column = 0; column < cells[0].size(); ++column) {
            EXPECT_TRUE(cells[0][column].topLight && cells[1][column].bottomLight) << column;
        }
        for (const auto& row : cells) {
            for (std::size_t column = 0; column < 4; ++column) {
                EXPECT_TRUE(row[column].topLight && row[column].bottomLight);
            }
        }
        EXPECT_EQ(decoded(cells, white, dir / "qr.pgm"), page);
    }
}

// In the first three cases the wanted address stands second, so simply taking the first would
// fail. The fourth shows that the first wins between equals, the fifth that a link-local address
// still serves when it is alone.
TEST(QrCode, OpensTheWiFiAddressRatherThanALinkOrABridge) {
    using Addresses = std::vector<transfercore::LocalAddress>;
    const std::vector<std::pair<Addresses, std::string>> cases = {
        {{{"169.254.3.4", "usb0"}, {"192.168.1.20", "wlan0"}}, "192.168.1.20"},
        {{{"10.0.0.2", "enp3s0"}, {"192.168.1.20", "wlp2s0"}}, "192.168.1.20"},
        {{{"172.17.0.1", "docker0"}, {"10.0.0.2", "eth0"}}, "10.0.0.2"},
        {{{"10.0.0.2", "eth0"}, {"10.0.0.3", "eth1"}}, "10.0.0.2"},
        {{{"169.254.3.4", "usb0"}}, "169.254.3.4"},
    };
    for (const auto& [addresses, chosen] : cases) {
        // An assertion, because the next line reads through the pointer.
        ASSERT_NE(pellorin::pageAddress(addresses), nullptr);
        EXPECT_EQ(pellorin::pageAddress(addresses)->address, chosen);
    }
    EXPECT_EQ(pellorin::pageAddress({}), nullptr);
}

// Runs the whole program on a pseudo-terminal, reads the code from its banner, makes it replace
// that code by wrong guesses, and scans the second drawing.
TEST(QrCode, ALockoutDrawsTheCodeAgainWithTheNewPairingCode) {
    if (!std::filesystem::exists(zbarimg)) GTEST_SKIP() << "needs zbarimg (zbar-tools)";
    const auto addresses = transfercore::TransferServer::localAddresses();
    const auto* address = pellorin::pageAddress(addresses);
    if (!address) GTEST_SKIP() << "no network address for the page";
    TempDir dir;
    const std::uint16_t port = clitest::freePort();
    clitest::OnTerminal pellorin({dir.path().string(), "--web", "--port", std::to_string(port),
                                  "--state-dir", (dir / "state").string()});
    ASSERT_TRUE(pellorin.waitFor("Press Ctrl-C to stop.")) << pellorin.out();
    const std::string marker = "Pairing code: ";
    const std::string first = pellorin.out().substr(pellorin.out().find(marker) + marker.size(), 6);
    const std::string page = "http://" + address->address + ":" + std::to_string(port) + "/#code=";
    EXPECT_EQ(decoded(lastDrawing(pellorin.out(), true), true, dir / "banner.pgm"), page + first);

    // The guess has to be wrong whatever code was drawn, so the one code equal to the usual guess
    // gets another.
    const std::string wrong = first == "000000" ? "111111" : "000000";
    // One wrong guess from each of four loopback addresses, which the server sees as four
    // different clients.
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        testsupport::requestFrom(from, port, "POST", "/api/pair?code=" + wrong);
    }
    const std::string told = "New code: ";
    ASSERT_TRUE(pellorin.waitFor(told)) << pellorin.out();
    // Everything from here on was written after the lockout. Searching from `at` keeps the
    // banner's own drawing from passing for the new one.
    const std::size_t at = pellorin.out().find(told) + told.size();
    // The drawing ends with a blank line after its last row.
    ASSERT_TRUE(pellorin.waitFor("\033[0m\r\n\r\n", at)) << pellorin.out();
    // Taken only after the wait for the drawing: when the marker was first seen, the six digits
    // behind it might not have been read yet.
    const std::string fresh = pellorin.out().substr(at, 6);
    EXPECT_NE(fresh, first);
    for (const bool white : {true, false}) {
        EXPECT_EQ(
            decoded(lastDrawing(pellorin.out().substr(at), white), white, dir / "lockout.pgm"),
            page + fresh);
    }
}
