/*
 * Checks the steps that turn a name sent by a phone into a file in the upload folder: the upload
 * id is validated, the name is made harmless, a free variant of it is chosen, and the staged file
 * is moved there without replacing anything. Choosing and moving are separate steps that judge a
 * dangling link differently, so the move has to refuse a taken name by itself. The name tests work
 * on real temporary folders, where writing a file takes up the name just chosen.
 */
#include "TestSupport.hpp"
#include "platform/Text.hpp"
#include "upload/UploadFiles.hpp"
#include "upload/UploadNames.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

using namespace transfercore::uploadnames;
using testsupport::TempDir;
using testsupport::writeFile;

TEST(UploadNames, UploadIDsAreSixteenToSixtyFourLowerCaseHexDigits) {
    const std::string hex = "0123456789abcdef";
    EXPECT_TRUE(isUploadID(hex));
    EXPECT_FALSE(isUploadID(hex.substr(0, 15)));
    EXPECT_TRUE(isUploadID(hex + hex + hex + hex));
    EXPECT_FALSE(isUploadID(hex + hex + hex + hex + "0"));
    // Apart from the empty one, these all have an allowed length (16 to 36), so it is their
    // characters that must get them refused.
    for (const std::string bad : {"0123456789ABCDEF", "", "123e4567-e89b-12d3-a456-426614174000",
                                  "0123456789abcdeg", "0123456789 abcdef", "../0123456789abcdef"}) {
        EXPECT_FALSE(isUploadID(bad)) << bad;
    }
}

TEST(UploadNames, SafeNamesArePlainFileNames) {
    // Only "/" separates folders; a backslash or colon becomes "_", which is why
    // "C:\\Users\\x.txt" keeps all its parts. White space and leading dots are stripped in turn
    // until neither is left (". . x" gives "x"), and a name with nothing left becomes "file". The
    // NUL case passes its length of 8, because a string built from the bare literal would end at
    // "nul".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"photo.jpg", "photo.jpg"},
        {"DCIM/Camera/IMG_1.jpg", "IMG_1.jpg"},
        {"dir/", "dir"},
        {"a//b", "b"},
        {"a:b\\c.txt", "a_b_c.txt"},
        {"C:\\Users\\x.txt", "C__Users_x.txt"},
        {"..hidden", "hidden"},
        {"tab\there", "tab_here"},
        {"new\nline\x7f", "new_line_"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"  name  ", "name"},
        {"\xC2\xA0wide\xE3\x80\x80", "wide"},
        {"in side", "in side"},
        {"", "file"},
        {"/", "file"},
        {"...", "file"},
        {"   ", "file"},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        // Dots that only show up once the white space is gone are stripped too.
        {" ..", "file"},
        {" .hidden", "hidden"},
        {". . x", "x"},
        {"invalid \xFF byte", "invalid \xEF\xBF\xBD byte"},
        // Invisible characters that would make a name read otherwise than it is.
        {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
        {"a\u202Ab\u202Bc\u202Cd\u202De", "a_b_c_d_e"},
        {"a\u2066b\u2067c\u2068d\u2069e", "a_b_c_d_e"},
        {"\u200Eleft\u200F\u061C", "_left__"},
        {"line\u2028para\u2029", "line_para_"},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(safeUploadName(name), safe) << name;
}

TEST(UploadNames, UniqueNamesAreNumberedBeforeTheExtension) {
    TempDir folder;
    EXPECT_EQ(uniqueName(folder.path(), "a.jpg"), "a.jpg");
    writeFile(folder / "a.jpg", "x");
    EXPECT_EQ(uniqueName(folder.path(), "a.jpg"), "a (1).jpg");
    writeFile(folder / "a (1).jpg", "x");
    EXPECT_EQ(uniqueName(folder.path(), "a.jpg"), "a (2).jpg");

    writeFile(folder / "archive.tar.gz", "x");
    // Only the last extension counts, so the number goes before ".gz", not before ".tar.gz".
    EXPECT_EQ(uniqueName(folder.path(), "archive.tar.gz"), "archive.tar (1).gz");
    std::filesystem::create_directory(folder / "README");
    EXPECT_EQ(uniqueName(folder.path(), "README"), "README (1)");
    writeFile(folder / ".profile", "x");
    // A leading dot starts the name rather than an extension, and a final dot with nothing after
    // it is no extension either, so in both cases the number goes at the very end.
    EXPECT_EQ(uniqueName(folder.path(), ".profile"), ".profile (1)");
    writeFile(folder / "notes.", "x");
    EXPECT_EQ(uniqueName(folder.path(), "notes."), "notes. (1)");

    // Links are followed: one to an existing file takes its name, a dangling one does not.
    std::filesystem::create_symlink(folder / "a.jpg", folder / "b.jpg");
    EXPECT_EQ(uniqueName(folder.path(), "b.jpg"), "b (1).jpg");
    std::filesystem::create_symlink(folder / "missing", folder / "c.jpg");
    EXPECT_EQ(uniqueName(folder.path(), "c.jpg"), "c.jpg");
}

TEST(UploadNames, NamesTooLongForTheFolderAreShortenedAtACharacterBoundary) {
    TempDir folder;
    std::string cjk;
    // Three bytes a character, so a limit of 255 bytes fits 85 of them exactly. With " (1)" added,
    // 251 bytes are left, which is 83 characters (249 bytes) and 2 bytes unused; cutting at 251
    // would split a character.
    for (int i = 0; i < 86; ++i) cjk += "\xE6\x97\xA5";  // 258 bytes
    const std::string legal = std::string(251, 'a') + ".txt";
    const std::vector<std::pair<std::string, std::string>> cases = {
        // name, the extension it keeps
        {std::string(300, 'n') + ".jpg", ".jpg"},
        {cjk, ""},
        {cjk + ".png", ".png"},
        {legal, ".txt"},
        {"a." + std::string(300, 'e'), ""},  // an extension this long is shortened too
    };
    for (const auto& [name, extension] : cases) {
        std::vector<std::string> chosen;
        for (int i = 0; i < 3; ++i) {
            const std::string free = uniqueName(folder.path(), name);
            EXPECT_LE(free.size(), 255u) << name;
            EXPECT_TRUE(transfercore::text::isValidUtf8(free)) << free;
            EXPECT_EQ(free.substr(0, 1), name.substr(0, 1));
            if (!extension.empty()) {
                EXPECT_EQ(free.substr(free.size() - extension.size()), extension) << free;
            }
            if (i > 0) {
                EXPECT_NE(free.find(" (" + std::to_string(i) + ")"), std::string::npos) << free;
            }
            // Shows that the file system accepts the name, and takes it so that the next round has
            // to add a number.
            writeFile(folder / free, "x");
            EXPECT_TRUE(std::filesystem::exists(folder / free)) << free;
            chosen.push_back(free);
        }
        EXPECT_EQ(std::set<std::string>(chosen.begin(), chosen.end()).size(), 3u) << name;
        // The prefix counts towards the 255 bytes, so even `legal`, which fills them exactly, has
        // to be shortened here.
        const std::string prefixed = randomlyPrefixed(name, 255);
        EXPECT_LE(prefixed.size(), 255u);
        EXPECT_TRUE(transfercore::text::isValidUtf8(prefixed)) << prefixed;
        writeFile(folder / prefixed, "x");
        EXPECT_TRUE(std::filesystem::exists(folder / prefixed)) << prefixed;
    }
    // A legal name is kept as it is, and its numbered form is as long as the folder allows.
    TempDir other;
    EXPECT_EQ(uniqueName(other.path(), legal), legal);
    writeFile(other / legal, "x");
    // 247 + 4 for " (1)" + 4 for ".txt" is 255 again: the stem gives up just the four bytes the
    // number needs.
    EXPECT_EQ(uniqueName(other.path(), legal), std::string(247, 'a') + " (1).txt");
}

TEST(UploadNames, AllCandidatesTakenGivesARandomlyPrefixedName) {
    TempDir folder;
    for (const char* name : {"x.bin", "x (1).bin", "x (2).bin"}) writeFile(folder / name, "");
    // The limit of 3 counts the plain name too: x.bin, x (1).bin and x (2).bin are all taken, so
    // the random form is used. A limit of 4 reaches x (3).bin below.
    const std::string name = uniqueName(folder.path(), "x.bin", 3);
    // The prefix is a random (version 4) UUID in upper case, followed by a dash and the unchanged
    // name.
    EXPECT_TRUE(std::regex_match(
        name,
        std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}-x\\.bin")))
        << name;
    EXPECT_NE(name, uniqueName(folder.path(), "x.bin", 3));
    EXPECT_EQ(uniqueName(folder.path(), "x.bin", 4), "x (3).bin");
}

TEST(UploadNames, FileSizeCountsBytesOnDiskAndZeroForNothing) {
    TempDir folder;
    // A missing file and an empty one give the same 0, so the result cannot tell them apart.
    EXPECT_EQ(fileSize(folder / "missing"), 0);
    writeFile(folder / "empty", "");
    EXPECT_EQ(fileSize(folder / "empty"), 0);
    writeFile(folder / "mib", std::string(1048576, 'x'));
    EXPECT_EQ(fileSize(folder / "mib"), 1048576);
}

TEST(UploadFiles, MovesNeverReplaceAnExistingFile) {
    using transfercore::uploadfiles::MoveResult;
    using Move = MoveResult (*)(const std::filesystem::path&, const std::filesystem::path&);
    // Both ways of moving must keep the same promises; each gets a fresh folder, since a
    // successful move uses up the staged file.
    for (const Move move : {Move(transfercore::uploadfiles::moveWithoutReplacing),
                            Move(transfercore::uploadfiles::moveByLinking)}) {
        TempDir folder;
        writeFile(folder / "staged", "new");
        writeFile(folder / "taken", "old");
        std::filesystem::create_symlink(folder / "missing", folder / "dangling");
        EXPECT_EQ(move(folder / "staged", folder / "taken"), MoveResult::destinationExists);
        // exists() follows links and would call this name free, yet the link itself occupies it.
        // Both refusals must leave the staged file in place, or the third move would have nothing
        // to move.
        EXPECT_EQ(move(folder / "staged", folder / "dangling"), MoveResult::destinationExists);
        EXPECT_EQ(testsupport::readFile(folder / "taken"), "old");
        EXPECT_EQ(move(folder / "staged", folder / "free"), MoveResult::moved);
        EXPECT_EQ(testsupport::readFile(folder / "free"), "new");
        EXPECT_FALSE(std::filesystem::exists(folder / "staged"));
    }
}
