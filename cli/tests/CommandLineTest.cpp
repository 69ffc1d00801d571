// The pellorin program run as a user runs it: arguments in, standard output, standard error and
// the exit status out. Every run gets a temporary state directory.
#include "Subprocess.hpp"
#include "TestSupport.hpp"
#include "transfercore/TokenStore.hpp"
#include "transfercore/TransferServer.hpp"
#include "transfercore/UniqueFd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

using clitest::freePort;
using clitest::Launch;
using clitest::runPellorin;
using clitest::Serving;
using testsupport::TempDir;

namespace {

// The tests compare this text byte for byte. It has no final newline because help adds one, while
// an argument error puts the text after its message and a blank line. The options --pairing-code
// and --state-dir, which the tests pass, are not listed in it, so a change to the program's help
// must be copied here exactly.
const std::string usage =
    "Usage: pellorin [folder] [--port N] [--allow-uploads] [--uploads-to DIR] [--forget-phones]\n"
    "\n"
    "Shares the folder (default: the current folder), read-only, with the Pellorin app.\n"
    "  --port N          port to listen on (default 8642)\n"
    "  --allow-uploads   accept files from the phone, into \"From BlackBerry\" inside the folder\n"
    "  --uploads-to DIR  accept files from the phone, into DIR\n"
    "  --forget-phones   phones that paired before must enter the pairing code again\n"
    "  --list-phones     list the paired phones (name, paired date, token start) and exit\n"
    "  --forget-phone P  forget the one phone named P, or whose token starts with P, and exit\n"
    "  --web             also serve a page that phones without the app open in their browser\n"
    "  --version         print the version and exit";

// The last text of the banner. Tests wait for it before they send requests or compare output,
// because it shows that the whole banner has arrived; what follows it is event lines.
const std::string bannerEnd = "Press Ctrl-C to stop.\n\n";

// A paired.txt holding `count` phones.
void pairPhones(const std::filesystem::path& stateDir, int count) {
    // Succeeds if the folder is already there, so callers can pass a TempDir itself or a folder
    // still to be made inside one.
    std::filesystem::create_directories(stateDir);
    std::string lines;
    for (int i = 0; i < count; ++i) {
        // Each line is token, name and Unix time, split by tabs. For i = 0 the token is 63 times
        // "a" and then "0", which makes 64 characters; a count above 10 would give longer tokens,
        // since i then has two digits.
        lines += std::string(63, 'a') + std::to_string(i) + "\tPhone " + std::to_string(i) +
                 "\t1700000000\n";
    }
    testsupport::writeFile(stateDir / "paired.txt", lines);
}

// The banner as the user must see it on this machine.
std::string expectedBanner(const std::filesystem::path& root, const std::string& uploadsLine,
                           std::uint16_t port, const std::string& codeLine) {
    std::string text =
        "Pellorin \u2014 sharing " + root.string() + " (read-only)\n" + uploadsLine + "\n\n";
    // The addresses come from the same library call on the same machine, so the expected text
    // follows whatever networks the test host has. A network that comes or goes between the
    // program's start and this call would make the two differ.
    const auto addresses = transfercore::TransferServer::localAddresses();
    if (addresses.empty()) {
        text +=
            "No network found. Join a Wi-Fi network, or connect the phone by USB with "
            "Development Mode on.\n";
    } else {
        text += "On the phone, connect to:\n";
        for (const auto& [address, interface] : addresses) {
            // An address in 169.254.x.x is link-local, so it is labelled as a USB or direct link
            // in place of the interface name.
            text += "    " + address + ":" + std::to_string(port) + "    (" +
                    (address.starts_with("169.254.") ? "USB / direct link" : interface) + ")\n";
        }
    }
    return text + "\n" + codeLine + "\n" + bannerEnd;
}

// For runs that name their folders relative to the current one: the child process starts in this
// directory, and the test process stays where it is.
Launch inDirectory(const std::filesystem::path& directory) {
    Launch launch;
    launch.workingDirectory = directory;
    return launch;
}

// Lets a test point "~" at a temporary folder, so that no run depends on the real home directory.
Launch withHome(const std::filesystem::path& home) {
    Launch launch;
    launch.environment = {"HOME=" + home.string()};
    return launch;
}

const std::string uploadsOff =
    "Uploads from the phone are off (add --allow-uploads to receive files)";

// Runs pellorin until its banner is complete and gives everything it printed.
std::string bannerOf(const std::vector<std::string>& arguments, const Launch& launch = {}) {
    // The program lives as long as this local object, so it is gone when the function returns. The
    // returned string is made before the object is destroyed.
    Serving pellorin(arguments, launch);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so can't
    // be used in a function that returns a string. After a timeout the caller still gets the
    // partial output, and its own comparison fails as well.
    EXPECT_TRUE(pellorin.waitForOutput(bannerEnd)) << pellorin.out() << pellorin.err();
    EXPECT_EQ(pellorin.err(), "");
    return pellorin.out();
}

}  // namespace

TEST(CommandLine, HelpPrintsTheUsageAndSucceeds) {
    // The third row has valid options before -h, which must not keep help from being printed. In
    // the last row, port 0 and --verbose would each be an error if they were read.
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},
        {"--help"},
        {"--port", "9000", "--allow-uploads", "--pairing-code", "123456", "-h"},
        {"--help", "--port", "0", "--verbose"},  // nothing after the help option is read
    };
    for (const auto& arguments : cases) {
        const auto run = runPellorin(arguments);
        EXPECT_EQ(run.status, 0) << arguments[0];
        EXPECT_EQ(run.out, usage + "\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(CommandLine, VersionPrintsTheProjectVersionAndSucceeds) {
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"--port", "9000", "--version", "--verbose"},  // read in order, like the help option
    };
    for (const auto& arguments : cases) {
        const auto run = runPellorin(arguments);
        EXPECT_EQ(run.status, 0) << arguments[0];
        // PELLORIN_VERSION must be a string literal, since it is joined to its neighbours as
        // adjacent literals when the test is compiled.
        EXPECT_EQ(run.out, "pellorin " PELLORIN_VERSION "\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(CommandLine, BadArgumentsFailWithTheirMessage) {
    const std::string port = "--port needs a number from 1 to 65535";
    const std::string code = "--pairing-code needs 6 digits";
    // The rows probe the edges of each rule. 65536 is one past the highest port, and the twenty
    // nines don't fit in 64 bits, so overflow must be reported like any other bad number. A plus
    // sign needs digits after it, and spaces are refused before and after a number. Escape and
    // newline bytes in an unknown option come back as visible text, so an argument can't steer the
    // terminal.
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"--port"}, port},
        {{"--port", "0"}, port},
        {{"--port", "65536"}, port},
        {{"--port", "99999999999999999999"}, port},
        {{"--port", "abc"}, port},
        {{"--port", ""}, port},
        {{"--port", "+"}, port},
        {{"--port", "-80"}, port},
        {{"--port", " 80"}, port},
        {{"--port", "8o"}, port},
        {{"--port", "x", "-h"}, port},  // arguments are handled in order
        {{"--pairing-code"}, code},
        {{"--pairing-code", "12345"}, code},
        {{"--pairing-code", "1234567"}, code},
        {{"--pairing-code", "+12345"}, code},
        {{"--pairing-code", "12a456"}, code},
        {{"--pairing-code", "12345 "}, code},
        {{"--state-dir"}, "--state-dir needs a folder"},
        {{"--uploads-to"}, "--uploads-to needs a folder"},
        {{"--verbose"}, "unknown option --verbose\n\n" + usage},
        {{"--port=80"}, "unknown option --port=80\n\n" + usage},
        {{"--hel"}, "unknown option --hel\n\n" + usage},
        {{"-"}, "unknown option -\n\n" + usage},
        {{"--\x1b[2J\n"}, "unknown option --\\x1b[2J\\n\n\n" + usage},
        {{"a", "b"}, "only one folder can be shared\n\n" + usage},
        {{"a", "--port", "80", "b", "--verbose"}, "only one folder can be shared\n\n" + usage},
    };
    for (const auto& [arguments, message] : cases) {
        const auto run = runPellorin(arguments);
        // Many rows start with the same option, so the failure message also names the second
        // argument when there is one.
        const std::string shown = arguments.size() > 1 ? arguments[1] : arguments[0];
        EXPECT_EQ(run.status, 1) << arguments[0] << " " << shown;
        EXPECT_EQ(run.err, "pellorin: " + message + "\n") << arguments[0] << " " << shown;
        EXPECT_EQ(run.out, "");
    }
}

TEST(CommandLine, FolderThatIsNotAFolderFailsBeforePrintingAnything) {
    TempDir work;
    testsupport::writeFile(work / "notes.txt", "x");
    // The second path goes through "sub", which doesn't exist, yet the message must show the path
    // with ".." already worked out.
    for (const std::string folder : {"notes.txt", "./sub/../missing"}) {
        const auto run =
            runPellorin({folder, "--state-dir", "state", "--port", "1"}, inDirectory(work.path()));
        // Takes the last part of the argument and puts it under the working directory:
        // "./sub/../missing" becomes "missing" inside work, which is the absolute form the message
        // must use.
        const std::string absolute = (work / std::filesystem::path(folder).filename()).string();
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pellorin: " + absolute + " isn't a folder.\n");
        EXPECT_EQ(run.out, "");
    }
}

TEST(CommandLine, PortInUseFails) {
    // Close-on-exec keeps the child from inheriting this socket. The test holds it open until the
    // run is over, so the port stays taken all that time.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port field is still zero here, which lets the kernel pick a free port; getsockname then
    // fills in the one it chose.
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    // The port is stored in network byte order and must be converted before it is printed as an
    // argument.
    const std::string port = std::to_string(ntohs(address.sin_port));

    TempDir share, state;
    const auto run =
        runPellorin({share.path().string(), "--port", port, "--state-dir", state.path().string()});
    ::close(taken);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "pellorin: Port " + port + " is already in use. Is Pellorin already running?\n");
    EXPECT_EQ(run.out, "");
}

TEST(CommandLine, SignedPortWithLeadingZerosIsListenedOn) {
    TempDir share, state;
    const std::uint16_t port = freePort();
    // For port 8642 the argument would be "+08642": the sign is accepted, and the leading zero
    // must neither make the number octal nor be refused.
    Serving pellorin({share.path().string(), "--port", "+0" + std::to_string(port), "--state-dir",
                      state.path().string()});
    ASSERT_TRUE(pellorin.waitForOutput(bannerEnd)) << pellorin.err();
    // An answer on the plain port number shows that the argument was read as that decimal value.
    const auto info = testsupport::request(port, "GET", "/api/info");
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.json()["root"], share.path().filename().string());
}

TEST(CommandLine, BannerSharingTheCurrentFolderWithUploadsOff) {
    TempDir share, state;
    const std::uint16_t port = freePort();
    // No folder is given, so the working directory is the one shared. The leading zero in 042137
    // must survive, which it would not if the code were printed as a plain number.
    const std::string out = bannerOf({"--port", std::to_string(port), "--pairing-code", "042137",
                                      "--state-dir", state.path().string()},
                                     inDirectory(share.path()));
    EXPECT_EQ(out, expectedBanner(share.path(), uploadsOff, port, "Pairing code: 042137"));
}

TEST(CommandLine, BannerWithDefaultUploadFolderAndOnePairedPhone) {
    TempDir home;
    std::filesystem::create_directory(home / "share");
    pairPhones(home / "state", 1);
    const std::uint16_t port = freePort();
    // "~" stands for the home directory in the folder and the state directory alike.
    const std::string out = bannerOf(
        {"~/share", "--allow-uploads", "--state-dir", "~/state", "--port", std::to_string(port)},
        withHome(home.path()));
    // No code was given, so the program makes up its own. The pattern first checks its form, six
    // digits and the count in the singular.
    const std::regex codeLine("\nPairing code: [0-9]{6}    \\(1 phone already paired\\)\n");
    ASSERT_TRUE(std::regex_search(out, codeLine)) << out;
    // "Pairing code: " is 14 characters long, so the six digits start right after it. Putting them
    // into the expected banner lets all the rest be compared exactly, even though the code differs
    // from run to run.
    const std::string code = out.substr(out.find("Pairing code: ") + 14, 6);
    EXPECT_EQ(out, expectedBanner(home / "share",
                                  "Files from the phone go to " +
                                      (home / "share" / "From BlackBerry").string(),
                                  port, "Pairing code: " + code + "    (1 phone already paired)"));
}

TEST(CommandLine, BannerWithNamedUploadFolderAndTwoPairedPhones) {
    TempDir share, state, inbox;
    pairPhones(state.path(), 2);
    const std::uint16_t port = freePort();
    // The named upload folder wins over the default although --allow-uploads is given too, and
    // "x/../in" must be shown as "in" although "x" was never created. The shared folder stands
    // between options here, so its position is free.
    const std::string out =
        bannerOf({"--allow-uploads", "--uploads-to", (inbox / "x" / ".." / "in").string(),
                  share.path().string(), "--pairing-code", "000001", "--port", std::to_string(port),
                  "--state-dir", state.path().string()});
    EXPECT_EQ(out,
              expectedBanner(share.path(), "Files from the phone go to " + (inbox / "in").string(),
                             port, "Pairing code: 000001    (2 phones already paired)"));
}

TEST(CommandLine, ForgetPhonesStartsWithNonePaired) {
    TempDir share, state;
    pairPhones(state.path(), 2);
    const std::uint16_t port = freePort();
    const std::string out =
        bannerOf({share.path().string(), "--forget-phones", "--pairing-code", "123456", "--port",
                  std::to_string(port), "--state-dir", state.path().string()});
    // The code line carries no count in brackets, unlike the banner of a run that finds paired
    // phones.
    EXPECT_EQ(out, expectedBanner(share.path(), uploadsOff, port, "Pairing code: 123456"));
    EXPECT_EQ(testsupport::readFile(state / "paired.txt"), "");
}

TEST(CommandLine, StateDirNamedDashHIsAFolderNotTheHelpOption) {
    TempDir work;
    pairPhones(work / "-h", 1);
    const std::uint16_t port = freePort();
    // Here "-h" is the value of --state-dir and is resolved against the working directory. Were it
    // taken as the help option, the banner would never come; the count of one phone shows that
    // this folder was really read.
    const std::string out =
        bannerOf({"--state-dir", "-h", "--port", std::to_string(port)}, inDirectory(work.path()));
    EXPECT_NE(out.find("    (1 phone already paired)\n"), std::string::npos) << out;
}

TEST(CommandLine, EventsArePrintedAsTimeStampedLinesWithControlsMadeVisible) {
    TempDir share, state;
    const std::uint16_t port = freePort();
    Serving pellorin({share.path().string(), "--pairing-code", "123456", "--port",
                      std::to_string(port), "--state-dir", state.path().string()});
    ASSERT_TRUE(pellorin.waitForOutput(bannerEnd)) << pellorin.err();

    const auto now = [] {
        // The same clock the tool stamps with: time() reads a coarse clock that can lag a
        // tick behind it at a second's turn.
        const std::time_t seconds =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm local{};
        ::localtime_r(&seconds, &local);
        // The time takes eight characters and a terminating zero, so 16 bytes are enough. Hours
        // come first and each part has two digits, so comparing the strings orders times within
        // one day.
        char text[16];
        std::strftime(text, sizeof text, "%H:%M:%S", &local);
        return std::string(text);
    };
    const std::string before = now();
    // The refused attempt comes first so that its line must stand before the pairing in the
    // output.
    EXPECT_EQ(testsupport::request(port, "POST", "/api/pair?code=000000").status, 403);
    // A device name that tries to clear the screen and start a forged line of its own.
    EXPECT_EQ(testsupport::request(
                  port, "POST", "/api/pair?code=123456&device=Q10%1B%5B2J%0A12:00:00++Sent+x%C2%9B")
                  .status,
              200);
    // The brackets matter: the line for the wrong code ends in the bare address, so this text
    // waits for the pairing line with its newline.
    ASSERT_TRUE(pellorin.waitForOutput("(127.0.0.1)\n")) << pellorin.out();
    const std::string after = now();

    // Cuts off the banner, leaving just the event lines for the pattern to match.
    const std::string events =
        pellorin.out().substr(pellorin.out().find(bannerEnd) + bannerEnd.size());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        events, match,
        std::regex("([0-9]{2}:[0-9]{2}:[0-9]{2})  Wrong pairing code from 127\\.0\\.0\\.1\n"
                   "([0-9]{2}:[0-9]{2}:[0-9]{2})  Paired Q10\\\\x1b\\[2J\\\\n12:00:00  Sent "
                   "x\\\\u009b \\(127\\.0\\.0\\.1\\)\n")))
        << events;
    // If before is 23:59:59 and after is 00:00:01, the string comparison has no meaning, so the
    // stamps are not checked.
    if (before <= after) {  // unless the clock passed midnight
        for (const std::string& stamp : {match[1].str(), match[2].str()}) {
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, after);
        }
    }
    // Only the printed line is escaped: the phone is stored under the name it sent.
    EXPECT_NE(
        testsupport::readFile(state / "paired.txt").find("\tQ10\x1b[2J 12:00:00  Sent x\xc2\x9b\t"),
        std::string::npos);
}

TEST(CommandLine, APairingThatCannotBeSavedIsSaidOnce) {
    TempDir dir;
    // A path that runs through a regular file can't be created, whatever the user's rights, so
    // each save fails with "Not a directory".
    testsupport::writeFile(dir / "blocker", "a file where the state folder should be");
    const auto stateDir = dir / "blocker" / "Pellorin";
    const std::uint16_t port = freePort();
    Serving pellorin({dir.path().string(), "--port", std::to_string(port), "--state-dir",
                      stateDir.string(), "--pairing-code", "123456"});
    ASSERT_TRUE(pellorin.waitForOutput(bannerEnd));
    // Two pairings mean two failed saves. Both must still be answered with 200, because the phones
    // count as paired in the running server.
    for (const char* device : {"Q10", "Q20"}) {
        const auto answer = testsupport::request(
            port, "POST", std::string("/api/pair?code=123456&device=") + device);
        ASSERT_EQ(answer.status, 200);
    }
    // The output is searched after the second pairing has been printed; a search made earlier
    // could miss a repeated complaint.
    ASSERT_TRUE(pellorin.waitForOutput("Paired Q20"));
    const std::string said = "Couldn't save paired phones to " +
                             (stateDir / "paired.txt").string() + ": Not a directory";
    const std::string& out = pellorin.out();
    const auto first = out.find(said);
    ASSERT_NE(first, std::string::npos) << out;
    // Searching from one character past the first find detects a second copy of the message.
    EXPECT_EQ(out.find(said, first + 1), std::string::npos) << out;
}

TEST(CommandLine, PhonesPairedByAnotherProgramCountInTheRunningServer) {
    TempDir dir;
    const auto stateDir = dir / "state";
    const std::uint16_t port = freePort();
    Serving pellorin({dir.path().string(), "--port", std::to_string(port), "--state-dir",
                      stateDir.string(), "--pairing-code", "123456"});
    ASSERT_TRUE(pellorin.waitForOutput(bannerEnd));

    // The desktop app, say, pairs a phone in the same state folder while the tool runs.
    transfercore::TokenStore other(stateDir);
    // The server is already running when this token reaches the file. Its own pairing below must
    // then add to the file and not write over this entry with an older list.
    const std::string theirs = other.add("paired elsewhere");
    const auto mine = testsupport::request(port, "POST", "/api/pair?code=123456&device=Q10");
    ASSERT_EQ(mine.status, 200);
    const std::string token = mine.json()["token"];

    int status = 0;
    // The server may need a moment to notice the change, so the request is repeated up to 40 times
    // with pauses of 100 ms, about four seconds plus the time of the requests.
    for (int i = 0; i < 40 && status != 200; ++i) {
        status =
            testsupport::request(port, "GET", "/api/list", {{"X-Transfer-Token", theirs}}).status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200);
    std::set<std::string> onFile;
    // A new store reads the file afresh, so this shows what was saved and not what either side
    // holds in memory. The set leaves the order of the two phones open.
    for (const auto& phone : transfercore::TokenStore(stateDir).all()) onFile.insert(phone.token);
    EXPECT_EQ(onFile, (std::set<std::string>{theirs, token}));
}

TEST(CommandLine, InterruptAndTerminateStopItByThatSignal) {
    struct Case {
        int signal;
        // An ignored signal stays ignored across exec, so the program has to set up SIGINT itself
        // for this case to stop it.
        bool startedIgnoringInterrupt;  // as a job started in the background by a shell
    };
    for (const Case& c : {Case{SIGINT, false}, Case{SIGINT, true}, Case{SIGTERM, false}}) {
        TempDir dir;
        Launch launch;
        launch.interruptIgnored = c.startedIgnoringInterrupt;
        Serving pellorin({dir.path().string(), "--port", std::to_string(freePort()), "--state-dir",
                          (dir / "state").string()},
                         launch);
        ASSERT_TRUE(pellorin.waitForOutput(bannerEnd));
        const auto status = pellorin.signalAndWait(c.signal, std::chrono::seconds(10));
        ASSERT_TRUE(status.has_value()) << "still running after signal " << c.signal;
        // The process must die by the signal and not exit with a number, so that a parent such as
        // a shell can tell that it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(*status));
        EXPECT_EQ(WTERMSIG(*status), c.signal);
    }
}

TEST(CommandLine, ADownloadInFlightFinishesAfterAnInterrupt) {
    TempDir dir;
    // 64 MiB, or 67,108,864 bytes, meant to be far more than the socket buffers hold, so the
    // server is still sending when the interrupt arrives.
    const std::int64_t size = 64 << 20;
    std::filesystem::create_directories(dir / "share");
    {
        // The stream lives in its own block so that the file is flushed and closed before the
        // server reads it.
        std::ofstream out(dir / "share" / "big.bin", std::ios::binary);
        const std::string block(1 << 20, 'b');
        for (std::int64_t i = 0; i < size; i += block.size()) out << block;
    }
    const std::uint16_t port = freePort();
    Serving pellorin({(dir / "share").string(), "--port", std::to_string(port), "--state-dir",
                      (dir / "state").string(), "--pairing-code", "123456"});
    ASSERT_TRUE(pellorin.waitForOutput(bannerEnd));
    const std::string token =
        testsupport::request(port, "POST", "/api/pair?code=123456").json()["token"];

    const transfercore::UniqueFd socket(testsupport::connectTo(port));
    ASSERT_TRUE(socket);
    const std::string head =
        "GET /api/file?path=big.bin HTTP/1.1\r\nx-transfer-token: " + token + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error here; without it SIGPIPE
    // could kill the whole test program.
    ASSERT_EQ(::send(socket.get(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    std::vector<char> buffer(1 << 20);
    // The first bytes must be here before the signal is sent, or the download might not yet have
    // begun.
    std::int64_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    ASSERT_GT(received, 0);
    ::kill(pellorin.pid(), SIGINT);
    for (;;) {
        const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        // Zero means the server closed the connection, and a negative value is an error. HTTP/1.1
        // keeps connections open by default, so the loop counts on the stopping server to close
        // this one after the body.
        if (n <= 0) break;
        received += n;
    }
    EXPECT_GT(received, size);  // the whole body and the head before it
    // Signal 0 delivers nothing under kill(), so the SIGINT sent during the download is the one
    // that has to end the process.
    const auto status = pellorin.signalAndWait(0, std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT);
}

namespace {
// Three phones, two of them with one name; tokens "1111…", "2222…", "2233…".
void pairNamedPhones(const std::filesystem::path& stateDir) {
    std::filesystem::create_directories(stateDir);
    // The tokens are 64 characters long. "Q10" fits two phones by name and "22" fits two by token,
    // which gives the ambiguous cases; "2233" and "Z30" each fit one. The times are an hour apart,
    // and in UTC the last one falls on the next day.
    testsupport::writeFile(stateDir / "paired.txt",
                           std::string(64, '1') + "\tQ10\t1700000000\n" + "2222" +
                               std::string(60, 'f') + "\tZ30\t1700003600\n" + "2233" +
                               std::string(60, 'e') + "\tQ10\t1700007200\n");
}

std::vector<std::string> namesOnFile(const std::filesystem::path& stateDir) {
    std::vector<std::string> names;
    // Reads the file through a new store, so the names are those saved on disk, in the store's
    // order and with duplicates kept.
    for (const auto& phone : transfercore::TokenStore(stateDir).all())
        names.push_back(phone.device);
    return names;
}
}  // namespace

TEST(CommandLine, ListPhonesPrintsNameLocalDateAndTokenStart) {
    TempDir dir;
    pairNamedPhones(dir / "state");
    Launch utc;
    // Dates are printed in local time, so the zone is fixed: 1700000000 is 2023-11-14 22:13 in
    // UTC. The last column is the first eight characters of the token.
    utc.environment = {"TZ=UTC"};
    const auto run = runPellorin({"--list-phones", "--state-dir", (dir / "state").string()}, utc);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Q10  2023-11-14 22:13  11111111\n"
              "Z30  2023-11-14 23:13  2222ffff\n"
              "Q10  2023-11-15 00:13  2233eeee\n");
    EXPECT_EQ(run.err, "");

    TempDir empty;
    // Having no phones is no error for listing, unlike for --forget-phone, which fails in the same
    // state.
    const auto none = runPellorin({"--list-phones", "--state-dir", empty.path().string()});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No phones are paired.\n");
}

TEST(CommandLine, ListPhonesLinesUpTheColumnsWhateverTheNamesLengths) {
    TempDir dir;
    std::filesystem::create_directories(dir / "state");
    // Both names take 11 bytes in UTF-8, but the second shows as 8 characters, since its "ü" takes
    // two bytes and its apostrophe three. The columns line up if it gets three spaces of padding
    // besides the usual two, so width must be counted in characters and not in bytes.
    testsupport::writeFile(dir / "state" / "paired.txt",
                           std::string(64, '1') + "\tPixel 7 Pro\t1700000000\n" +
                               std::string(64, '2') + "\tJ\u00fcrgen\u2019s\t1700003600\n");
    Launch utc;
    utc.environment = {"TZ=UTC"};
    const auto run = runPellorin({"--list-phones", "--state-dir", (dir / "state").string()}, utc);
    EXPECT_EQ(run.out,
              "Pixel 7 Pro  2023-11-14 22:13  11111111\n"
              "J\u00fcrgen\u2019s     2023-11-14 23:13  22222222\n");
}

TEST(CommandLine, ForgetPhoneByNameOrTokenStartOrFailsWithTheCandidates) {
    struct Case {
        std::string what;
        int status;
        std::string out, err;
        // The names still on file after the run. A refused request must leave all three phones
        // there.
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"Z30", 0, "Forgot Z30  2023-11-14 23:13  2222ffff\n", "", {"Q10", "Q10"}},
        {"2233", 0, "Forgot Q10  2023-11-15 00:13  2233eeee\n", "", {"Q10", "Z30"}},
        {"Q10",
         1,
         "",
         "pellorin: Q10 matches 2 paired phones. Give the start of the token of the one to "
         "forget:\n"
         "Q10  2023-11-14 22:13  11111111\n"
         "Q10  2023-11-15 00:13  2233eeee\n",
         {"Q10", "Z30", "Q10"}},
        {"22",
         1,
         "",
         "pellorin: 22 matches 2 paired phones. Give the start of the token of the one to "
         "forget:\n"
         "Z30  2023-11-14 23:13  2222ffff\n"
         "Q10  2023-11-15 00:13  2233eeee\n",
         {"Q10", "Z30", "Q10"}},
        {"Bold",
         1,
         "",
         "pellorin: no paired phone is named Bold or has a token starting with it. The paired "
         "phones are:\n"
         "Q10  2023-11-14 22:13  11111111\n"
         "Z30  2023-11-14 23:13  2222ffff\n"
         "Q10  2023-11-15 00:13  2233eeee\n",
         {"Q10", "Z30", "Q10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, since a successful forget changes the file that the next
        // case would read.
        TempDir dir;
        pairNamedPhones(dir / "state");
        Launch utc;
        utc.environment = {"TZ=UTC"};
        const auto run =
            runPellorin({"--state-dir", (dir / "state").string(), "--forget-phone", c.what}, utc);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(namesOnFile(dir / "state"), c.left);
    }
    TempDir empty;
    const auto none = runPellorin({"--state-dir", empty.path().string(), "--forget-phone", "Z30"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "pellorin: no phones are paired, so there is none to forget.\n");

    // No state directory is given, as the missing value must be reported while the arguments are
    // read.
    const auto missing = runPellorin({"--forget-phone"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "pellorin: --forget-phone needs a phone's name or the start of its token\n");
}

TEST(CommandLine, ForgetPhoneRefusesANameThatIsAlsoTheStartOfAnotherPhonesToken) {
    // A phone could name itself after the start of a rival's token, to have the owner forget
    // the decoy when they mean it.
    TempDir dir;
    std::filesystem::create_directories(dir / "state");
    // "6964" is the start of Q10's token and also the full name of the second phone. An exact name
    // must not win over a token match, so both count and the request is refused.
    testsupport::writeFile(dir / "state" / "paired.txt",
                           "6964" + std::string(60, 'a') + "\tQ10\t1700000000\n" +
                               std::string(64, 'b') + "\t6964\t1700003600\n");
    Launch utc;
    utc.environment = {"TZ=UTC"};
    const auto run =
        runPellorin({"--state-dir", (dir / "state").string(), "--forget-phone", "6964"}, utc);
    EXPECT_EQ(run.status, 1);
    // The phone matched by name is listed before the one matched by token, although the file has
    // them the other way round.
    EXPECT_EQ(run.err,
              "pellorin: 6964 matches 2 paired phones. Give the start of the token of the one "
              "to forget:\n"
              "6964  2023-11-14 23:13  bbbbbbbb\n"
              "Q10   2023-11-14 22:13  6964aaaa\n");
    EXPECT_EQ(namesOnFile(dir / "state"), (std::vector<std::string>{"Q10", "6964"}));
}

TEST(CommandLine, ForgetPhoneThatCannotBeSavedFailsAndKeepsThePhoneOnFile) {
    TempDir dir;
    pairNamedPhones(dir / "state");
    // Every save locks this file first; a folder in its place fails the save, also for root.
    std::filesystem::create_directory(dir / "state" / ".paired.lock");
    // No time zone is set, because the messages expected here hold no date.
    const auto run =
        runPellorin({"--state-dir", (dir / "state").string(), "--forget-phone", "Z30"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "pellorin: Z30 is still paired. Couldn't save paired phones to " +
                           (dir / "state" / "paired.txt").string() + ": Is a directory\n");
    EXPECT_EQ(namesOnFile(dir / "state"), (std::vector<std::string>{"Q10", "Z30", "Q10"}));
}

TEST(CommandLine, ForgetPhoneWhileAServerRunsElsewhereLocksThatPhoneOut) {
    TempDir dir;
    std::filesystem::create_directory(dir / "share");
    testsupport::writeFile(dir / "share" / "a.txt", "hello");
    pairNamedPhones(dir / "state");
    const std::uint16_t port = freePort();
    Serving server({(dir / "share").string(), "--state-dir", (dir / "state").string(), "--port",
                    std::to_string(port)});
    ASSERT_TRUE(server.waitForOutput(bannerEnd)) << server.err();

    // A separate process changes the file while the server still has the earlier list in memory,
    // so the server must notice the change by itself.
    const auto run =
        runPellorin({"--state-dir", (dir / "state").string(), "--forget-phone", "Z30"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto asked = [&](const std::string& token) {
        return testsupport::request(port, "GET", "/api/list?path=", {{"x-transfer-token", token}})
            .status;
    };
    // The server reads the file again within a second of its change.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls until the forgotten token is refused or five seconds have passed. The steady clock
    // keeps the limit right even if the system time is changed meanwhile.
    while (asked("2222" + std::string(60, 'f')) != 401 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Asked once more because the loop also ends at the deadline. The next check shows that a
    // phone which was not forgotten can still get in after the file is read again.
    EXPECT_EQ(asked("2222" + std::string(60, 'f')), 401);
    EXPECT_EQ(asked(std::string(64, '1')), 200);
}

TEST(CommandLine, WebServesThePageAndWithoutItThePageIsUnknown) {
    TempDir share, state;
    for (const bool web : {false, true}) {
        const std::uint16_t port = freePort();
        std::vector<std::string> arguments = {share.path().string(), "--port", std::to_string(port),
                                              "--state-dir", state.path().string()};
        if (web) arguments.push_back("--web");
        // Each round's server is destroyed at the end of the loop body, so the two servers never
        // use the shared state folder at once.
        Serving pellorin(arguments);
        ASSERT_TRUE(pellorin.waitForOutput(bannerEnd)) << pellorin.err();
        EXPECT_EQ(testsupport::request(port, "GET", "/").status, web ? 200 : 404);
        // The browser line is expected with --web and at least one network address, since without
        // an address there is nothing to tell the phone to open. Without --web it must be absent.
        EXPECT_EQ(pellorin.out().find("In a phone's browser") != std::string::npos,
                  web && !transfercore::TransferServer::localAddresses().empty());
    }
}
