/*
 * Checks how paired phones are kept: issuing and matching tokens, the text format of paired.txt,
 * rescuing bent lines, failed saves, and two stores working on one file. A test typically writes
 * paired.txt by hand and looks at what a store makes of it, or changes one store and opens another
 * on the same folder, so that the result has really been through the disk. Tests that touch the
 * disk use their own TempDir and so do not depend on each other or on their order.
 */
#include "transfercore/TokenStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "TestSupport.hpp"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using transfercore::TokenStore;

namespace {
const std::string tokenA(64, 'a');
// Also 64 characters of lower-case hex, so both constants have the form of an issued token and
// differ throughout.
const std::string tokenB = std::string(63, 'b') + "c";

mode_t modeOf(const std::filesystem::path& p) {
    struct stat info {};
    ::stat(p.c_str(), &info);
    // The mask drops the file type and keeps the permission bits, so the result compares directly
    // with 0700 or 0600. A failed stat() leaves the zeroed struct and gives 0, which none of the
    // checks expects.
    return info.st_mode & 07777;
}

// The cast cuts toward zero: 1.9 seconds gives 1 and -1.5 gives -1.
std::int64_t secondsOf(const TokenStore::Phone& phone) {
    return std::chrono::duration_cast<std::chrono::seconds>(phone.paired.time_since_epoch())
        .count();
}
}  // namespace

TEST(TokenStore, AddIssuesDistinctValidTokensAndSavesThem) {
    TempDir dir;
    const auto stateDir = dir / "deep" / "Pellorin";  // missing, with a missing parent
    TokenStore store(stateDir);
    const std::string first = store.add("Q10");
    // The same name on purpose: a name does not identify a phone, so this must add a second entry.
    const std::string second = store.add("Q10");
    EXPECT_NE(first, second);
    for (const auto& token : {first, second}) {
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(store.isValid(token));
    }
    EXPECT_EQ(modeOf(stateDir), 0700u);
    // The parent was missing too, and must be made as private as the state folder itself.
    EXPECT_EQ(modeOf(dir / "deep"), 0700u);
    EXPECT_EQ(modeOf(store.file()), 0600u);

    // A second store knows only what the file holds, so this shows that both phones were saved, in
    // the order they were paired.
    TokenStore reloaded(stateDir);
    ASSERT_EQ(reloaded.all().size(), 2u);
    EXPECT_EQ(reloaded.all()[0].token, first);
    EXPECT_EQ(reloaded.all()[1].device, "Q10");
    EXPECT_TRUE(reloaded.isValid(second));
    // Nothing but paired.txt and the lock file beside it is left (no temporary files).
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(stateDir)) {
        names.insert(entry.path().filename().string());
    }
    // Comparing the whole set, not just looking for paired.txt, is what catches a leftover file.
    EXPECT_EQ(names, (std::set<std::string>{".paired.lock", "paired.txt"}));
}

TEST(TokenStore, DeviceNames) {
    TempDir dir;
    TokenStore store(dir.path());
    // An empty name becomes "Phone". A tab or newline would break the file's fields or lines, so
    // each becomes one space. The second name therefore ends up as two spaces, which is not empty
    // and gets no default, and nothing is trimmed. A carriage return is kept.
    store.add("");
    store.add("\t\n");
    store.add(" a\tb\nc\r ");
    const auto phones = store.all();
    EXPECT_EQ(phones[0].device, "Phone");
    EXPECT_EQ(phones[1].device, "  ");
    EXPECT_EQ(phones[2].device, " a b c\r ");
}

TEST(TokenStore, IsValid) {
    TempDir dir;
    // One line per phone: token, device and whole seconds since 1970, separated by tabs.
    writeFile(dir / "paired.txt", tokenA + "\tA\t0\n");
    TokenStore store(dir.path());
    EXPECT_TRUE(store.isValid(tokenA));
    EXPECT_FALSE(store.isValid(std::nullopt));
    // The match is exact: one character short, one too many or the wrong case all fail. Upper case
    // is accepted only when a line is read from the file, as the bent-line test below shows.
    EXPECT_FALSE(store.isValid(tokenA.substr(1)));
    EXPECT_FALSE(store.isValid(tokenA + "a"));
    EXPECT_FALSE(store.isValid(std::string(64, 'A')));
    EXPECT_FALSE(store.isValid(""));
}

TEST(TokenStore, FileFormatAndTimes) {
    using namespace std::chrono;
    // Builds a time from fractional seconds, which may be negative for times before 1970.
    const auto at = [](double seconds) {
        return system_clock::time_point(
            duration_cast<system_clock::duration>(duration<double>(seconds)));
    };
    EXPECT_EQ(TokenStore::format({}), "");
    // Fractions are cut toward zero, so 1.9 is written as 1 and -1.5 as -1. An empty name still
    // keeps its place, which leaves two tabs in a row.
    EXPECT_EQ(TokenStore::format({{tokenA, "Q10", at(1.9)}, {tokenB, "", at(-1.5)}}),
              tokenA + "\tQ10\t1\n" + tokenB + "\t\t-1\n");
}

TEST(TokenStore, LoadRules) {
    // The length rule counts characters, not bytes; a byte count would see 65 here and drop the
    // line.
    const std::string odd64 = "é" + std::string(62, '-') + "Z";  // 64 characters, 65 bytes
    // Blank lines and the 40-character token are to be dropped. Both tokenA and tokenB appear
    // twice, and the last line has no newline at its end.
    const std::string text = "\n" + tokenA + "\tFirst\t1700000000\n\n\n" + std::string(40, 'c') +
                             "\tShort token\t1\n" + tokenB + "\tTwo fields only\n" + tokenB +
                             "\t\tletters\textra\tfields\n" + odd64 + "\tOdd\t-1.5\n" + tokenA +
                             "\tDuplicate\t1.9";
    const auto phones = TokenStore::parse(text);
    // Five remain: First, Two fields only, the nameless one, Odd and Duplicate. Repeated tokens
    // are not merged while parsing.
    ASSERT_EQ(phones.size(), 5u);
    // Large whole seconds come back exactly, so a save writes the same number again.
    EXPECT_EQ(TokenStore::format(TokenStore::parse(tokenA + "\tA\t7777777777\n")),
              tokenA + "\tA\t7777777777\n");
    EXPECT_EQ(phones[0].device, "First");
    EXPECT_EQ(secondsOf(phones[0]), 1700000000);
    EXPECT_EQ(phones[1].token, tokenB);  // a token intact without its time keeps its phone
    EXPECT_EQ(phones[1].device, "Two fields only");
    EXPECT_EQ(phones[2].token, tokenB);
    // Two tabs in a row mean an empty name, which stays empty on loading instead of turning into
    // "Phone". Fields after the third are ignored.
    EXPECT_EQ(phones[2].device, "");
    EXPECT_EQ(secondsOf(phones[2]), 0);  // not a number: 1970
    EXPECT_EQ(phones[3].token, odd64);
    EXPECT_EQ(secondsOf(phones[3]), -1);
    EXPECT_EQ(phones[4].device, "Duplicate");
    EXPECT_EQ(secondsOf(phones[4]), 1);

    TempDir dir;
    writeFile(dir / "paired.txt", text);
    TokenStore store(dir.path());
    EXPECT_EQ(store.all().size(), 5u);
    EXPECT_TRUE(store.isValid(odd64));  // any 64 characters are a token once on file

    TempDir broken;
    // 60 letters and 4 stray bytes make 64 either way, in bytes or with each bad byte replaced by
    // one character, so length alone would not reject this token.
    writeFile(broken / "paired.txt", std::string(60, 'a') + "\xff\xff\xff\xff\tBad token\t1\n");
    EXPECT_TRUE(TokenStore(broken.path()).all().empty());  // a token that is not UTF-8
    // A state folder that does not exist means no phones, not an error.
    EXPECT_TRUE(TokenStore(broken / "missing").all().empty());
}

TEST(TokenStore, ForgetAllLeavesAnEmptyFile) {
    TempDir dir;
    TokenStore store(dir.path());
    const std::string token = store.add("Q10");
    store.forgetAll();
    EXPECT_TRUE(store.all().empty());
    EXPECT_FALSE(store.isValid(token));
    // Needed beside the next check, because readFile() gives an empty string for a missing file as
    // well.
    EXPECT_TRUE(std::filesystem::exists(store.file()));
    EXPECT_EQ(readFile(store.file()), "");
    EXPECT_TRUE(TokenStore(dir.path()).all().empty());
}

TEST(TokenStore, ConcurrentAddsAllReachTheFile) {
    TempDir dir;
    TokenStore store(dir.path());
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
        // `i` is copied, since the loop changes it while the threads run. Each name is different
        // so that the devices can be told apart afterwards.
        threads.emplace_back([&store, i] { store.add("phone " + std::to_string(i)); });
    }
    for (auto& t : threads) t.join();
    const auto loaded = TokenStore(dir.path()).all();
    std::set<std::string> devices;
    for (const auto& phone : loaded) devices.insert(phone.device);
    // The first count catches a phone lost when two saves overlap; the second shows that all the
    // names differ, so no entry stands in for another.
    EXPECT_EQ(loaded.size(), 32u);
    EXPECT_EQ(devices.size(), 32u);
}

TEST(TokenStore, ALineThatIsNotUtf8CostsOnlyItselfAndTheFileKeepsItsBytes) {
    TempDir dir;
    // The damaged token has 62 letters and 2 stray bytes, 64 in all, and sits between two good
    // lines to show that reading goes on after it.
    const std::string original = tokenA + "\tFirst\t1\n" + std::string(62, 'd') +
                                 "\xff\xff\tBad token\t2\n" + tokenB + "\tLast\t3\n";
    writeFile(dir / "paired.txt", original);
    TokenStore store(dir.path());
    ASSERT_EQ(store.all().size(), 2u);
    EXPECT_TRUE(store.isValid(tokenA));
    EXPECT_TRUE(store.isValid(tokenB));

    // This save rewrites paired.txt without the damaged line, so the original bytes have to be set
    // aside by now.
    const std::string added = store.add("Q10");
    const auto reloaded = TokenStore(dir.path()).all();
    ASSERT_EQ(reloaded.size(), 3u);
    EXPECT_EQ(reloaded[0].token, tokenA);
    EXPECT_EQ(reloaded[1].token, tokenB);
    EXPECT_EQ(reloaded[2].token, added);
    EXPECT_EQ(readFile(dir / "paired.txt.bad"), original);
    // The copy still holds working tokens, so it must be as private as the file itself.
    EXPECT_EQ(modeOf(dir / "paired.txt.bad"), 0600u);
}

// Hand edits and other tools bend lines out of shape; a phone whose token is intact stays
// paired, and the bytes as they were are kept aside when the file is next written.
TEST(TokenStore, ABentLineWithAnIntactTokenKeepsItsPhone) {
    // Each line has its token intact but something else out of shape. With spaces for tabs, the
    // last number is taken as the time and the rest as the name, so "Pixel 7" keeps its inner
    // space and its 7. An upper-case token is lowered on loading, so it matches tokenA.
    const struct {
        const char* what;
        std::string line;
        const char* device;
        std::int64_t seconds;  // -1: the file's own time
    } cases[] = {
        {"a byte-order mark", "\xEF\xBB\xBF" + tokenA + "\tQ10\t1700000000\n", "Q10", 1700000000},
        {"a space beside the token", tokenA + " \tQ10\t1700000000\n", "Q10", 1700000000},
        {"spaces for tabs", tokenA + "  Pixel 7   1700000000\n", "Pixel 7", 1700000000},
        {"white space around", "  " + tokenA + "\tQ10\t1700000000 \r\n", "Q10", 1700000000},
        {"no time", tokenA + "\tQ10\n", "Q10", -1},
        {"CR LF line ends", tokenA + "\tQ10\t1700000000\r\n", "Q10", 1700000000},
        {"upper-case token", std::string(64, 'A') + " Q10 5\n", "Q10", 5},
    };
    for (const auto& bent : cases) {
        SCOPED_TRACE(bent.what);
        TempDir dir;
        // A well-formed second line shows that the rescue does not disturb its neighbour.
        const std::string original = bent.line + tokenB + "\tFirst\t1\n";
        writeFile(dir / "paired.txt", original);
        // Read before the store is used, because the add() below writes the file anew and changes
        // its time.
        const auto fileTime = std::filesystem::last_write_time(dir / "paired.txt");
        TokenStore store(dir.path());
        const auto phones = store.all();
        ASSERT_EQ(phones.size(), 2u);
        EXPECT_TRUE(store.isValid(tokenA));
        EXPECT_EQ(phones[0].device, bent.device);
        if (bent.seconds >= 0) {
            EXPECT_EQ(secondsOf(phones[0]), bent.seconds);
        } else {
            // The file clock may count from another epoch than the system clock, so its time is
            // converted before the seconds are compared.
            const auto fileSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(fileTime).time_since_epoch());
            EXPECT_EQ(secondsOf(phones[0]), fileSeconds.count());
        }
        // The first save is what sets the old bytes aside. Even a file with only CR LF line ends
        // is kept this way. Three phones follow: the bent one, First and Q20.
        store.add("Q20");
        EXPECT_EQ(readFile(dir / "paired.txt.bad"), original);
        EXPECT_EQ(TokenStore(dir.path()).all().size(), 3u);
    }
    // A token that lost a character is not salvaged.
    EXPECT_TRUE(TokenStore::parse(std::string(63, 'a') + " Q10 1\n").empty());
}

TEST(TokenStore, AFileThatCannotBeReadIsNeverReplaced) {
    TempDir dir;
    std::filesystem::create_directories(dir / "paired.txt");  // opens, but every read fails
    // Something to lose: if a save put a new file in the folder's place, this one would be gone.
    writeFile(dir / "paired.txt" / "inside", "x");
    TokenStore store(dir.path());
    std::vector<std::string> reports;
    store.setOnSaveFailure([&](const TokenStore::SaveFailure& f) { reports.push_back(f.text()); });
    const std::string token = store.add("Q10");
    // The phone is paired in memory although nothing could be saved.
    EXPECT_TRUE(store.isValid(token));
    EXPECT_EQ(readFile(dir / "paired.txt" / "inside"), "x");
    EXPECT_EQ(reports.size(), 1u);
}

TEST(TokenStore, TwoStoresOnOneFileKeepEachOthersPhones) {
    using std::chrono::milliseconds;
    TempDir dir;
    // Both stores are opened before any phone is on file, so a store that wrote only its own list
    // would wipe out the other's. The zero interval goes with the checks below, which expect one
    // store to see the other's change without any wait.
    TokenStore app(dir.path(), milliseconds(0));
    TokenStore tool(dir.path(), milliseconds(0));
    const std::string a1 = app.add("paired in the app");
    const std::string t1 = tool.add("paired in the tool");
    const std::string a2 = app.add("paired in the app again");

    std::set<std::string> onFile;
    for (const auto& phone : TokenStore(dir.path()).all()) onFile.insert(phone.token);
    EXPECT_EQ(onFile, (std::set<std::string>{a1, t1, a2}));
    // Each one's running server takes the other's phones.
    EXPECT_TRUE(app.isValid(t1));
    EXPECT_TRUE(tool.isValid(a2));

    // Forgetting in one forgets everywhere, and later pairings start from that.
    tool.forgetAll();
    EXPECT_FALSE(app.isValid(a1));
    const std::string a3 = app.add("after forgetting");
    const auto last = TokenStore(dir.path()).all();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].token, a3);
    EXPECT_TRUE(tool.isValid(a3));

    // Many pairings at once in both.
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        // Odd numbers go to the app and even ones to the tool, eight each, so both threads and
        // stores compete for the file.
        threads.emplace_back([&, i] { (i % 2 ? app : tool).add("phone " + std::to_string(i)); });
    }
    for (auto& t : threads) t.join();
    // The 16 new phones and the one added after forgetting.
    EXPECT_EQ(TokenStore(dir.path()).all().size(), 17u);
}

TEST(TokenStore, AFailedSaveIsReportedOnceAndRetriedWithTheNextSave) {
    TempDir dir;
    // A plain file in the path makes creating the folder fail whatever rights the tests run with,
    // which taking permissions away would not do for root.
    writeFile(dir / "blocker", "a file where the state folder should be");
    const auto stateDir = dir / "blocker" / "Pellorin";
    TokenStore store(stateDir);
    std::vector<TokenStore::SaveFailure> reports;
    store.setOnSaveFailure([&](const TokenStore::SaveFailure& f) { reports.push_back(f); });

    const std::string first = store.add("Q10");
    const std::string second = store.add("Q20");
    EXPECT_TRUE(store.isValid(first));
    EXPECT_TRUE(store.isValid(second));
    // Two saves failed, but the second failure in a row is not reported again.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text(), "Couldn't save paired phones to " +
                                     (stateDir / "paired.txt").string() + ": Not a directory");

    // Once the folder can be made, the next save writes every phone that was not saved.
    std::filesystem::remove(dir / "blocker");
    const std::string third = store.add("Q30");
    // The first two phones were only in memory until this save, so a count of three shows that
    // they were carried along.
    EXPECT_EQ(TokenStore(stateDir).all().size(), 3u);
    EXPECT_EQ(reports.size(), 1u);

    // A new failure after a success is worth saying again.
    std::filesystem::remove_all(dir / "blocker");
    // The state folder is gone and blocked again, so the next save fails as the first ones did.
    writeFile(dir / "blocker", "x");
    store.add("Q40");
    EXPECT_EQ(reports.size(), 2u);

    // Forgetting says whether the file now holds it: here the phone is gone for this run only.
    EXPECT_FALSE(store.forget(third));
    EXPECT_FALSE(store.isValid(third));
    EXPECT_FALSE(store.forgetAll());
    std::filesystem::remove(dir / "blocker");
    // Succeeds although no phone is left to forget: the answer tells whether the file is up to
    // date, not whether something was removed.
    EXPECT_TRUE(store.forgetAll());
    EXPECT_TRUE(TokenStore(stateDir).all().empty());
}

TEST(TokenStore, ForgettingOnePhoneKeepsTheOthersAcrossPrograms) {
    using std::chrono::milliseconds;
    TempDir dir;
    TokenStore app(dir.path(), milliseconds(0));
    TokenStore tool(dir.path(), milliseconds(0));
    const std::string kept = app.add("Q10");
    const std::string gone = tool.add("Q10");  // the same name twice: only the token decides
    const std::string later = app.add("Z30");

    // The tool forgets a phone the app paired; a phone that is not there changes nothing.
    EXPECT_TRUE(tool.forget(gone));
    // Unlike forgetAll(), forget() also gives false when the token is not there: here it is
    // already gone, and tokenA was never paired.
    EXPECT_FALSE(tool.forget(gone));
    EXPECT_FALSE(tool.forget(tokenA));

    // The app still had this phone in memory, so it has to take the change from the file.
    EXPECT_FALSE(app.isValid(gone));
    EXPECT_TRUE(app.isValid(kept));
    EXPECT_EQ(app.deviceOf(kept), "Q10");
    EXPECT_EQ(app.deviceOf(gone), std::nullopt);
    EXPECT_EQ(app.deviceOf(std::nullopt), std::nullopt);

    // A pairing in the app after the forgetting does not bring the forgotten phone back.
    const std::string after = app.add("Passport");
    std::vector<std::string> onFile;
    for (const auto& phone : TokenStore(dir.path()).all()) onFile.push_back(phone.token);
    // A list, not a set: the phones must stay in the order they were paired, whichever store added
    // them.
    EXPECT_EQ(onFile, (std::vector<std::string>{kept, later, after}));
    EXPECT_EQ(modeOf(dir / "paired.txt"), 0600u);
}

TEST(TokenStore, ARenameReachesTheFileAndSurvivesTheOtherProgramsSaves) {
    using std::chrono::milliseconds;
    TempDir dir;
    TokenStore app(dir.path(), milliseconds(0));
    TokenStore tool(dir.path(), milliseconds(0));
    const std::string first = app.add("Safari on iOS");
    const std::string second = tool.add("Safari on iOS");

    // The app renames a phone the tool paired; the tool's next save keeps the new name.
    EXPECT_TRUE(app.rename(second, "Anna's\tphone\n"));
    // Renaming an unknown token reports failure and must not add a phone, as the full list at the
    // end confirms.
    EXPECT_FALSE(app.rename(tokenA, "nobody"));
    // Tab and newline become spaces just as in add(), which leaves the space at the end.
    EXPECT_EQ(tool.deviceOf(second), "Anna's phone ");
    const std::string third = tool.add("Pixel 7");
    // An empty new name falls back to "Phone", the same default that add() uses.
    EXPECT_TRUE(app.rename(first, ""));

    std::vector<std::pair<std::string, std::string>> onFile;
    for (const auto& phone : TokenStore(dir.path()).all())
        onFile.emplace_back(phone.token, phone.device);
    // Renaming keeps each phone at its place in the file.
    EXPECT_EQ(onFile, (std::vector<std::pair<std::string, std::string>>{
                          {first, "Phone"}, {second, "Anna's phone "}, {third, "Pixel 7"}}));
}

TEST(TokenStore, ANameThatIsNotUtf8IsRepairedAndEveryDamagedFileIsKept) {
    TempDir dir;
    // The stray byte is in the name, not in the token, so the phone is kept and only its name is
    // repaired.
    const std::string first = tokenA + "\tBad \xff name\t1\n";
    writeFile(dir / "paired.txt", first);
    TokenStore store(dir.path());
    ASSERT_EQ(store.all().size(), 1u);
    EXPECT_TRUE(store.isValid(tokenA));
    EXPECT_EQ(store.all()[0].device, "Bad \uFFFD name");
    store.add("Q10");
    EXPECT_EQ(readFile(dir / "paired.txt.bad"), first);
    EXPECT_EQ(TokenStore(dir.path()).all().size(), 2u);

    // A second damaged file later does not replace the first one kept.
    const std::string second = std::string(64, 'e') + "\tAlso \xfe bad\t2\n" + "\xff\xff\n";
    // Mixes both kinds of damage: a bad name behind a good token, and a line with no token at all.
    writeFile(dir / "paired.txt", second);
    TokenStore later(dir.path());
    later.add("Q20");
    EXPECT_EQ(readFile(dir / "paired.txt.bad"), first);
    // The first free name is used, so with paired.txt.bad taken this copy gets ".1" and both
    // originals survive byte for byte.
    EXPECT_EQ(readFile(dir / "paired.txt.bad.1"), second);
}
