// The upload exchange on a real server over loopback.
#include "TestSupport.hpp"
#include "UploadClient.hpp"
#include "upload/UploadFiles.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

using namespace testsupport;
using transfercore::ServerEvent;
using transfercore::TransferServer;
namespace uploadfiles = transfercore::uploadfiles;

namespace {

constexpr std::size_t largestPiece = 16777216;
const std::string id = "0123456789abcdef0123456789abcdef";
const std::string otherID = "fedcba9876543210";
const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";

struct UploadFixture : ::testing::Test {
    ServerFixture fixture{std::nullopt, /*uploads=*/true};
    std::filesystem::path inbox = *fixture.server->uploadFolder();
    UploadClient phone{fixture.port(), fixture.pair()};

    std::filesystem::path staging(const std::string& which = id) const {
        return inbox / ".incoming" / (which + ".part");
    }
    std::int64_t have(const std::string& which = id, std::int64_t size = 1) const {
        return phone.status(which, size).json().value("have", std::int64_t{-1});
    }
    // The names in the upload folder, the staging folder left out.
    std::vector<std::string> savedNames() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
            const std::string name = entry.path().filename().string();
            if (name != ".incoming") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Events after the pairing.
    std::vector<std::string> uploadEvents() const {
        std::vector<std::string> texts = fixture.log->texts();
        texts.erase(texts.begin());
        return texts;
    }
};

using testsupport::residentKiB;

// A loopback connection to `port` from the loopback address `source`.
int connectFrom(const std::string& source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

nlohmann::json doneAnswer(std::int64_t size, const std::string& saved) {
    return {{"have", size}, {"done", true}, {"saved", saved}};
}

nlohmann::json conflict(std::int64_t have) {
    return {{"error", "The Mac has a different amount of this file"}, {"have", have}};
}

}  // namespace

TEST_F(UploadFixture, PiecesWithQueriesBetweenThemGiveTheExactFile) {
    const std::string contents = randomBytes(2'500'000);
    const auto size = static_cast<std::int64_t>(contents.size());
    EXPECT_EQ(phone.status(id, size).json(), nlohmann::json({{"have", 0}}));
    EXPECT_FALSE(std::filesystem::exists(inbox));

    std::int64_t offset = 0;
    for (const std::size_t length : {1'000'000, 1'000'000}) {
        const Response answer =
            phone.piece(id, size, offset, "DCIM/Camera/photo.jpg", contents.substr(offset, length));
        offset += static_cast<std::int64_t>(length);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.json(), nlohmann::json({{"have", offset}}));
        EXPECT_EQ(phone.status(id, size).json(), nlohmann::json({{"have", offset}}));
    }
    const Response last =
        phone.piece(id, size, offset, "DCIM/Camera/photo.jpg", contents.substr(offset));
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.json(), doneAnswer(size, "photo.jpg"));
    EXPECT_EQ(checksum(readFile(inbox / "photo.jpg")), checksum(contents));
    EXPECT_FALSE(std::filesystem::exists(staging()));

    // A finished upload reports the size asked about, whatever it is.
    EXPECT_EQ(phone.status(id, 7).json(), doneAnswer(7, "photo.jpg"));
    EXPECT_EQ(uploadEvents(),
              (std::vector<std::string>{"Receiving photo.jpg (2.5 MB) from 127.0.0.1",
                                        "Received photo.jpg from 127.0.0.1"}));
}

TEST_F(UploadFixture, AnOffsetOtherThanTheMacsCountIsAConflict) {
    const std::string contents = randomBytes(300);
    ASSERT_EQ(phone.piece(id, 300, 0, "a.bin", contents.substr(0, 100)).status, 200);
    for (const std::int64_t offset : {50, 150, 0}) {  // a repeat, a gap, a restart
        const Response answer = phone.piece(id, 300, offset, "a.bin", contents.substr(0, 100));
        EXPECT_EQ(answer.status, 409) << offset;
        EXPECT_EQ(answer.json(), conflict(100)) << offset;
    }
    EXPECT_EQ(checksum(readFile(staging())), checksum(contents.substr(0, 100)));
    EXPECT_EQ(uploadEvents().size(), 1u);  // only the first piece's "Receiving"
}

TEST_F(UploadFixture, AConnectionBrokenMidPieceStoresNothingAndTheUploadResumes) {
    const std::string contents = randomBytes(3'000'000, 7);
    const auto size = static_cast<std::int64_t>(contents.size());
    ASSERT_EQ(phone.piece(id, size, 0, "movie.mov", contents.substr(0, 1'000'000)).status, 200);

    const int fd = connectTo(phone.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendEverything(fd, phone.pieceHead(id, size, 1'000'000, "movie.mov", 1'000'000)));
    ASSERT_TRUE(sendEverything(fd, contents.substr(1'000'000, 600'000)));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(receiveAll(fd), "");  // no answer, and the server is done with the piece
    ::close(fd);

    EXPECT_EQ(have(id, size), 1'000'000);
    EXPECT_EQ(std::filesystem::file_size(staging()), 1'000'000u);
    EXPECT_EQ(phone.sendFile(id, "movie.mov", contents, 1'000'000).json(),
              doneAnswer(size, "movie.mov"));
    EXPECT_EQ(checksum(readFile(inbox / "movie.mov")), checksum(contents));
}

TEST_F(UploadFixture, TwoCopiesOfOnePieceAtOnceAreStoredOnce) {
    const std::string contents = randomBytes(200'000, 3);
    // Both copies wait for "100 Continue", which comes only once each has passed the first
    // count check; their bodies then race for the upload. The copy that came second cuts off
    // the first if it is still waiting for its bytes (the first then gets no answer), or waits
    // for it and finds the count moved on; whatever the order, the piece is stored once and
    // every answer given is true.
    const auto sendTwice = [&](std::int64_t offset, std::size_t length) {
        int fds[2];
        for (int& fd : fds) {
            fd = connectTo(phone.port);
            sendEverything(
                fd, phone.pieceHead(id, 200'000, offset, "twice.bin",
                                    static_cast<std::int64_t>(length), "Expect: 100-continue\r\n"));
        }
        for (const int fd : fds) EXPECT_EQ(receiveUpTo(fd, interim.size()), interim);
        for (const int fd : fds) sendEverything(fd, contents.substr(offset, length));
        std::vector<Response> answers;
        for (const int fd : fds) {
            answers.push_back(parseResponse(receiveAll(fd)));
            ::close(fd);
        }
        std::sort(answers.begin(), answers.end(),
                  [](const Response& a, const Response& b) { return a.status < b.status; });
        return answers;
    };

    const auto expectAnswers = [](const std::vector<Response>& answers,
                                  const std::vector<nlohmann::json>& allowed) {
        int answered = 0;
        for (const Response& answer : answers) {
            if (answer.status == 0) continue;  // cut off
            ++answered;
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), answer.json()), allowed.end())
                << answer.raw;
        }
        EXPECT_GE(answered, 1);
    };
    expectAnswers(sendTwice(0, 150'000), {nlohmann::json({{"have", 150'000}}), conflict(150'000)});
    EXPECT_EQ(checksum(readFile(staging())), checksum(contents.substr(0, 150'000)));

    // A copy of the last piece that loses the race finds the upload finished, not restarted.
    expectAnswers(sendTwice(150'000, 50'000), {doneAnswer(200'000, "twice.bin")});
    EXPECT_EQ(savedNames(), std::vector<std::string>{"twice.bin"});
    EXPECT_EQ(checksum(readFile(inbox / "twice.bin")), checksum(contents));
}

// A phone whose piece stalls (a connection gone quiet, or bytes trickling in) sends the piece
// again on a new connection: the retry takes over at once, the stalled copy is cut off without
// an answer, and the file is saved once, whole.
TEST(UploadRetry, ARetryOfAStalledPieceTakesOverAtOnce) {
    TransferServer::IntakeOptions patient;
    patient.transferTimeout = std::chrono::minutes(10);  // the stall outlasts the test
    ServerFixture fixture{std::nullopt, /*uploads=*/true, patient};
    const std::filesystem::path inbox = *fixture.server->uploadFolder();
    const UploadClient phone{fixture.port(), fixture.pair()};
    const std::string contents = randomBytes(2'000'000, 11);
    const auto size = static_cast<std::int64_t>(contents.size());
    const std::filesystem::path part = inbox / ".incoming" / (id + ".part");

    const int stalled = connectTo(phone.port);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(sendEverything(stalled, phone.pieceHead(id, size, 0, "clip.mov", size)));
    ASSERT_TRUE(sendEverything(stalled, contents.substr(0, 1'200'000)));
    // Some of it has reached the staging file: the stalled copy holds the upload.
    const auto staged = [&] {
        std::error_code missing;
        const auto bytes = std::filesystem::file_size(part, missing);
        return missing ? 0 : bytes;
    };
    for (int i = 0; i < 2000 && staged() < 65536; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(staged(), 65536u);

    auto retry = std::async(std::launch::async,
                            [&] { return phone.piece(id, size, 0, "clip.mov", contents); });
    const bool answered = retry.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!answered) ::shutdown(stalled, SHUT_RDWR);  // lets the retry end, for the report
    EXPECT_TRUE(answered) << "the retry waited behind the stalled copy";
    const Response retried = retry.get();
    EXPECT_EQ(retried.json(), doneAnswer(size, "clip.mov")) << retried.raw;
    if (answered) {
        EXPECT_EQ(receiveAll(stalled), "");  // cut off, with no answer
    }
    ::close(stalled);

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".incoming", "clip.mov"}));
    EXPECT_EQ(checksum(readFile(inbox / "clip.mov")), checksum(contents));
    EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_F(UploadFixture, ARepeatedLastPieceIsAnsweredDoneWithoutASecondFile) {
    const std::string contents = randomBytes(1000);
    ASSERT_EQ(phone.piece(id, 1000, 0, "a.txt", contents.substr(0, 600)).status, 200);
    const Response first = phone.piece(id, 1000, 600, "a.txt", contents.substr(600));
    const auto events = uploadEvents().size();
    for (int repeat = 0; repeat < 2; ++repeat) {
        const Response again = phone.piece(id, 1000, 600, "a.txt", contents.substr(600));
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.json(), first.json());
    }
    EXPECT_EQ(first.json(), doneAnswer(1000, "a.txt"));
    EXPECT_EQ(savedNames(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(uploadEvents().size(), events);
}

TEST_F(UploadFixture, TheSameNameTwiceIsNumbered) {
    EXPECT_EQ(phone.piece(id, 3, 0, "photo.jpg", "one").json(), doneAnswer(3, "photo.jpg"));
    EXPECT_EQ(phone.piece(otherID, 3, 0, "photo.jpg", "two").json(),
              doneAnswer(3, "photo (1).jpg"));
    EXPECT_EQ(readFile(inbox / "photo.jpg"), "one");
    EXPECT_EQ(readFile(inbox / "photo (1).jpg"), "two");
}

TEST_F(UploadFixture, TheFinalMoveNeverReplacesWhatIsThere) {
    // A dangling link counts as a free name when names are chosen, but the move must not
    // replace it: another name is chosen instead.
    std::filesystem::create_directories(inbox);
    std::filesystem::create_symlink(fixture.share / "elsewhere", inbox / "photo.jpg");
    const Response answer = phone.piece(id, 3, 0, "photo.jpg", "new");
    ASSERT_EQ(answer.status, 200);
    const std::string saved = answer.json().value("saved", "");
    EXPECT_TRUE(saved.size() > 10 && saved.substr(saved.size() - 10) == "-photo.jpg") << saved;
    EXPECT_EQ(readFile(inbox / saved), "new");
    EXPECT_TRUE(std::filesystem::is_symlink(inbox / "photo.jpg"));
    EXPECT_FALSE(std::filesystem::exists(fixture.share / "elsewhere"));
}

TEST_F(UploadFixture, PiecesAreAtMostSixteenMebibytes) {
    const std::string big = randomBytes(largestPiece, 5);
    const auto size = static_cast<std::int64_t>(largestPiece) + 1;
    EXPECT_EQ(phone.piece(id, size, 0, "big.bin", big).json(),
              nlohmann::json({{"have", largestPiece}}));

    // Refused on the declaration alone: the server answers without waiting for a body.
    const int fd = connectTo(phone.port);
    ASSERT_TRUE(sendEverything(fd, phone.pieceHead(otherID, size, 0, "big.bin", size)));
    const Response refused = parseResponse(receiveAll(fd));
    ::close(fd);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.json(), nlohmann::json({{"error", "Send at most 16 MB per request"}}));
    EXPECT_FALSE(std::filesystem::exists(staging(otherID)));
}

TEST_F(UploadFixture, ExpectContinueGetsTheInterimAnswerOnlyWhenAccepted) {
    const std::string expect = "Expect: 100-CONTINUE\r\n";
    int fd = connectTo(phone.port);
    sendEverything(fd, phone.pieceHead(id, 10, 0, "c.txt", 4, expect));
    EXPECT_EQ(receiveUpTo(fd, interim.size()), interim);
    sendEverything(fd, "abcd");
    EXPECT_EQ(parseResponse(receiveAll(fd)).json(), nlohmann::json({{"have", 4}}));
    ::close(fd);

    // A gap: refused at once, no interim answer, and no body is waited for.
    fd = connectTo(phone.port);
    sendEverything(fd, phone.pieceHead(id, 10, 6, "c.txt", 4, expect));
    const Response refused = parseResponse(receiveAll(fd));
    ::close(fd);
    EXPECT_EQ(refused.raw.rfind("HTTP/1.1 409 Conflict\r\n", 0), 0u) << refused.raw;
    EXPECT_EQ(refused.json(), conflict(4));
}

TEST_F(UploadFixture, AnEmptyFileIsSavedWithOnePiece) {
    const Response answer = phone.piece(id, 0, 0, "empty.txt", "");
    EXPECT_EQ(answer.json(), doneAnswer(0, "empty.txt"));
    EXPECT_EQ(std::filesystem::file_size(inbox / "empty.txt"), 0u);
    EXPECT_EQ(uploadEvents(),
              (std::vector<std::string>{"Receiving empty.txt (0 bytes) from 127.0.0.1",
                                        "Received empty.txt from 127.0.0.1"}));
}

TEST_F(UploadFixture, AFileLargerThanTheFreeSpaceIsRefused) {
    for (const std::int64_t size :
         {std::int64_t{1'000'000'000'000'000'000}, std::numeric_limits<std::int64_t>::max()}) {
        const Response answer = phone.piece(id, size, 0, "huge.bin", "x");
        EXPECT_EQ(answer.status, 507);
        EXPECT_EQ(answer.json(),
                  nlohmann::json({{"error", "Not enough space on the Mac for this file (" +
                                                TransferServer::formatBytes(size) + ")"}}));
    }
    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_TRUE(uploadEvents().empty());
}

// Two uploads each of which fits alone, but not both: the second is refused before its body,
// rather than both failing when the disk is full. Sizes are fractions of the free space, so
// others writing to the disk meanwhile do not change the outcome.
TEST_F(UploadFixture, UploadsInProgressReserveTheSpaceStillToCome) {
    const auto free = uploadfiles::freeSpace(fixture.share.path());
    ASSERT_TRUE(free.has_value());
    const std::int64_t size = *free / 10 * 6;
    ASSERT_EQ(phone.piece(id, size, 0, "first.bin", "x").status, 200);
    const Response second = phone.piece(otherID, size, 0, "second.bin", "y");
    EXPECT_EQ(second.status, 507);
    EXPECT_EQ(second.json(),
              nlohmann::json({{"error", "Not enough space on the Mac for this file (" +
                                            TransferServer::formatBytes(size) + ")"}}));
    // The first goes on, and a small upload still fits beside it.
    EXPECT_EQ(phone.piece(id, size, 1, "first.bin", "x").status, 200);
    EXPECT_EQ(phone.piece("00aa00aa00aa00aa", 3, 0, "small.txt", "abc").status, 200);
}

// Many uploads begun and left (zero-byte first pieces with new ids, say) fill the staging area
// of one phone only up to its share: its next new upload is refused, its uploads under way go
// on, another phone is not affected, and a finished upload frees its place.
TEST_F(UploadFixture, EachPhoneHasOnlySoManyUploadsInProgress) {
    constexpr int most = 64;
    const auto upload = [](int n) { return numbered("feed0000", 100000000 + n); };
    for (int n = 0; n < most; ++n) {
        ASSERT_EQ(phone.piece(upload(n), 2, 0, "a.txt", "").json(), nlohmann::json({{"have", 0}}))
            << n;
    }
    const nlohmann::json tooMany = {
        {"error", "Too many unfinished uploads from this phone; let one finish first"}};
    // Answered at once, and the piece the phone sends on meanwhile is taken off its hands.
    const Response refused = phone.piece(upload(most), 1 << 20, 0, "a.txt", randomBytes(1 << 20));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.json(), tooMany);
    EXPECT_FALSE(std::filesystem::exists(staging(upload(most))));

    const UploadClient other{phone.port, fixture.pair("Other")};
    EXPECT_EQ(other.piece(upload(most), 2, 0, "b.txt", "ab").json(), doneAnswer(2, "b.txt"));

    EXPECT_EQ(phone.piece(upload(0), 2, 0, "a.txt", "a").json(), nlohmann::json({{"have", 1}}));
    EXPECT_EQ(phone.piece(upload(0), 2, 1, "a.txt", "b").json(), doneAnswer(2, "a.txt"));
    EXPECT_EQ(phone.piece(upload(most + 1), 2, 0, "c.txt", "").json(),
              nlohmann::json({{"have", 0}}));
    EXPECT_EQ(phone.piece(upload(most + 2), 2, 0, "c.txt", "").json(), tooMany);

    // Uploads whose staging files went (removed as stale, say) no longer count.
    std::filesystem::remove(staging(upload(1)));
    EXPECT_EQ(phone.piece(upload(most + 2), 2, 0, "c.txt", "cd").json(), doneAnswer(2, "c.txt"));
    ASSERT_EQ(phone.piece(upload(most + 3), 2, 0, "e.txt", "").status, 200);
    EXPECT_EQ(phone.piece(upload(most + 4), 2, 0, "f.txt", "").json(), tooMany);

    // Nor do uploads the phone gave up (the page's Cancel leaves them): once idle for a while
    // they make way, and one of them resumed takes its place again.
    fixture.server->setIdleUploadShare(std::chrono::milliseconds(0));
    EXPECT_EQ(phone.piece(upload(most + 4), 2, 0, "f.txt", "fg").json(), doneAnswer(2, "f.txt"));
    EXPECT_EQ(phone.piece(upload(2), 2, 0, "a.txt", "ab").json(), doneAnswer(2, "a (1).txt"));
}

// Beside its largest upload, a phone's other unfinished ones must leave half of the room to
// other phones. Sizes are fractions of the free space, so others writing to the disk meanwhile
// do not change the outcome.
TEST_F(UploadFixture, APhonesUnfinishedUploadsLeaveRoomForOtherPhones) {
    const auto free = uploadfiles::freeSpace(fixture.share.path());
    ASSERT_TRUE(free.has_value());
    const std::int64_t tenth = *free / 20 * 2;
    const auto upload = [](int n) { return numbered("bead0000", 100000000 + n); };
    ASSERT_EQ(phone.piece(upload(0), 3 * tenth, 0, "a.bin", "x").status, 200);
    ASSERT_EQ(phone.piece(upload(1), 3 * tenth, 0, "b.bin", "x").status, 200);
    const Response refused = phone.piece(upload(2), 3 * tenth, 0, "c.bin", "y");
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(refused.json(),
              nlohmann::json({{"error", "Not enough space on the Mac for this file (" +
                                            TransferServer::formatBytes(3 * tenth) +
                                            ") beside this phone's unfinished uploads"}}));
    EXPECT_FALSE(std::filesystem::exists(staging(upload(2))));
    EXPECT_EQ(phone.piece(upload(3), tenth / 2, 0, "d.bin", "y").status, 200);

    const UploadClient other{phone.port, fixture.pair("Other")};
    EXPECT_EQ(other.piece(upload(4), tenth / 2, 0, "e.bin", "z").status, 200);
    EXPECT_EQ(phone.piece(upload(0), 3 * tenth, 1, "a.bin", "x").status, 200);
}

TEST_F(UploadFixture, UploadsSwitchedOffBetweenPiecesResumeWhenSwitchedOn) {
    ASSERT_EQ(phone.piece(id, 6, 0, "s.txt", "abc").status, 200);
    fixture.server->setUploadFolder(std::nullopt);
    const Response off = phone.piece(id, 6, 3, "s.txt", "def");
    EXPECT_EQ(off.status, 403);
    EXPECT_EQ(off.json(), nlohmann::json({{"error", "Uploads are turned off on the Mac"}}));
    EXPECT_EQ(phone.status(id, 6).status, 403);
    EXPECT_EQ(readFile(staging()), "abc");

    fixture.server->setUploadFolder(inbox);
    EXPECT_EQ(phone.piece(id, 6, 3, "s.txt", "def").json(), doneAnswer(6, "s.txt"));
    EXPECT_EQ(readFile(inbox / "s.txt"), "abcdef");
}

TEST_F(UploadFixture, TheUploadFolderIsCreatedByTheFirstPiece) {
    inbox = fixture.share / "a" / "b";
    fixture.server->setUploadFolder(inbox);
    EXPECT_EQ(phone.piece(id, 2, 0, "n.txt", "hi").json(), doneAnswer(2, "n.txt"));
    EXPECT_EQ(readFile(inbox / "n.txt"), "hi");

    writeFile(fixture.share / "file", "not a folder");
    fixture.server->setUploadFolder(fixture.share / "file" / "in");
    const Response answer = phone.piece(otherID, 2, 0, "n.txt", "hi");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json(),
              nlohmann::json({{"error", "Can't make the upload folder on the Mac"}}));
}

TEST_F(UploadFixture, AFailedFinalMoveKeepsEveryByteForARetry) {
    // An upload folder so deep that its staging files can still be named but a saved file with
    // a long name cannot (the whole path is too long), so the move fails.
    std::filesystem::path deep = inbox;
    while (deep.string().size() < 3990) deep /= std::string(40, 'd');
    fixture.server->setUploadFolder(deep);
    const std::string longName = std::string(120, 'n') + ".txt";
    const Response failed = phone.piece(id, 5, 0, longName, "12345");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(
        failed.json(),
        nlohmann::json({{"error", "Received, but couldn't name it " + longName + " on the Mac"}}));
    EXPECT_EQ(phone.status(id, 5).json(), nlohmann::json({{"have", 5}}));
    EXPECT_EQ(uploadEvents().size(), 1u);

    // An empty piece at the end retries the move, under the name it now carries.
    EXPECT_EQ(phone.piece(id, 5, 5, "short.txt", "").json(), doneAnswer(5, "short.txt"));
    EXPECT_EQ(readFile(deep / "short.txt"), "12345");
}

// The saved name is recorded before the move, so that a restart remembers the upload was
// saved; where the record cannot be written (the disk filled at the last moment) nothing is
// moved and the phone is told, and its retry saves the file once.
TEST_F(UploadFixture, AFileIsNeverSavedUnrecorded) {
    std::filesystem::create_directories(inbox / ".incoming" / (id + ".tmp.done"));
    const Response failed = phone.piece(id, 5, 0, "once.txt", "12345");
    EXPECT_EQ(failed.status, 507);
    EXPECT_EQ(failed.json(),
              nlohmann::json({{"error", "Couldn't save the file on the Mac (disk full?)"}}));
    EXPECT_FALSE(std::filesystem::exists(inbox / "once.txt"));
    EXPECT_EQ(phone.status(id, 5).json(), nlohmann::json({{"have", 5}}));

    std::filesystem::remove(inbox / ".incoming" / (id + ".tmp.done"));
    EXPECT_EQ(phone.piece(id, 5, 5, "once.txt", "").json(), doneAnswer(5, "once.txt"));
    EXPECT_EQ(readFile(inbox / "once.txt"), "12345");
    EXPECT_FALSE(std::filesystem::exists(inbox / "once (1).txt"));
}

// Uploads of one name that finish together are each saved, under names of their own.
TEST_F(UploadFixture, UploadsOfOneNameFinishingTogetherAreAllSaved) {
    constexpr int uploads = 48;
    std::vector<std::future<int>> answers;
    for (int i = 0; i < uploads; ++i) {
        answers.push_back(std::async(std::launch::async, [this, i] {
            char upload[33];
            std::snprintf(upload, sizeof upload, "%032x", i + 1);
            return phone.piece(upload, 3, 0, "same.jpg", "abc").status;
        }));
    }
    int saved = 0;
    for (auto& answer : answers) saved += answer.get() == 200;
    EXPECT_EQ(saved, uploads);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
        files += entry.path().filename().string().starts_with("same");
    }
    EXPECT_EQ(files, static_cast<std::size_t>(uploads));
}

// Two servers saving into one folder (the tool's and the app's) race for numbered names that
// neither can hold for the other: each upload still ends saved, under a name of its own.
TEST_F(UploadFixture, TwoServersSavingOneNameIntoOneFolderAllSave) {
    ServerFixture other{std::nullopt, /*uploads=*/true};
    other.server->setUploadFolder(inbox);
    const UploadClient otherPhone{other.port(), other.pair()};
    constexpr int each = 32;
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 2 * each; ++i) {
        answers.push_back(std::async(std::launch::async, [&, i] {
            char upload[33];
            std::snprintf(upload, sizeof upload, "%032x", i + 1);
            return (i % 2 == 0 ? phone : otherPhone).piece(upload, 3, 0, "same.jpg", "abc").status;
        }));
    }
    int saved = 0;
    for (auto& answer : answers) saved += answer.get() == 200;
    EXPECT_EQ(saved, 2 * each);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
        files += entry.path().filename().string().find("same") != std::string::npos;
    }
    EXPECT_EQ(files, static_cast<std::size_t>(2 * each));
}

TEST_F(UploadFixture, NamesTooLongForTheFolderAreSavedShortened) {
    std::string cjk;
    for (int i = 0; i < 86; ++i) cjk += "\xE6\x97\xA5";  // 258 bytes
    const std::string legal = std::string(251, 'a') + ".txt";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(300, 'n') + ".jpg", std::string(251, 'n') + ".jpg"},
        {cjk, cjk.substr(0, 255)},
        {legal, legal},
        {legal, std::string(247, 'a') + " (1).txt"},
    };
    std::string upload = id;
    for (const auto& [name, saved] : cases) {
        upload.back() = static_cast<char>(upload.back() == 'f' ? '0' : upload.back() + 1);
        const Response answer = phone.piece(upload, 3, 0, name, "abc");
        EXPECT_EQ(answer.json(), doneAnswer(3, saved)) << name;
        EXPECT_EQ(readFile(inbox / saved), "abc");
    }
}

TEST_F(UploadFixture, ASlowFinishDoesNotHoldUpAnotherUploadsQuery) {
    ASSERT_EQ(phone.piece(otherID, 6, 0, "b.txt", "abc").status, 200);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    fixture.server->setOnEvent([&, released](const ServerEvent& event) {
        if (std::holds_alternative<ServerEvent::Received>(event.value)) {
            entered.set_value();
            released.wait();
        }
    });
    std::thread finishing([&] { phone.piece(id, 3, 0, "a.txt", "xyz"); });
    const bool finishingStarted =
        entered.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    auto query = std::async(std::launch::async, [&] { return have(otherID, 6); });
    const bool answered = query.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    finishing.join();
    EXPECT_TRUE(finishingStarted);
    EXPECT_TRUE(answered);
    EXPECT_EQ(query.get(), 3);
}

TEST_F(UploadFixture, AFinishedUploadIsRememberedAcrossARestart) {
    const std::string contents = randomBytes(1000);
    ASSERT_EQ(phone.piece(id, 1000, 0, "r.txt", contents.substr(0, 600)).status, 200);
    ASSERT_EQ(phone.piece(id, 1000, 600, "r.txt", contents.substr(600)).json(),
              doneAnswer(1000, "r.txt"));
    fixture.server->stop();

    const auto restarted =
        TransferServer::create(fixture.share.path(), 0, fixture.store, std::nullopt, inbox);
    restarted->start();
    const UploadClient again{restarted->boundPort(), phone.token};
    EXPECT_EQ(again.status(id, 1000).json(), doneAnswer(1000, "r.txt"));
    EXPECT_EQ(again.piece(id, 1000, 600, "r.txt", contents.substr(600)).json(),
              doneAnswer(1000, "r.txt"));
    EXPECT_EQ(savedNames(), std::vector<std::string>{"r.txt"});
    restarted->stop();
}

TEST_F(UploadFixture, LinksPlantedInTheStagingAreaAreNeverWrittenThrough) {
    const std::filesystem::path outside = fixture.share / "outside.txt";
    writeFile(outside, "keep");
    const std::filesystem::path stagingFolder = inbox / ".incoming";
    // A link's own size is the length of what it names: an offset equal to it matches the
    // count of a careless size check.
    const auto linkSize = static_cast<std::int64_t>(outside.string().size());
    // The staging file, the record of its whole pieces, and the temporary form of the record of
    // a saved name; each piece would finish the upload.
    for (const std::string suffix : {".part", ".have", ".tmp.done"}) {
        std::filesystem::remove_all(stagingFolder);
        std::filesystem::create_directories(stagingFolder);
        std::filesystem::create_symlink(outside, stagingFolder / (id + suffix));
        for (const std::int64_t offset : {linkSize, std::int64_t{0}}) {
            phone.piece(id, offset + 5, offset, "l.txt", "12345");
            EXPECT_EQ(readFile(outside), "keep") << suffix << " " << offset;
        }
    }

    // A link in place of the staging folder itself.
    std::filesystem::remove_all(stagingFolder);
    const std::filesystem::path elsewhere = fixture.share / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, stagingFolder);
    const Response answer = phone.piece(otherID, 5, 0, "l.txt", "12345");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json(),
              nlohmann::json({{"error", "Can't make the upload folder on the Mac"}}));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(phone.status(otherID, 5).json(), nlohmann::json({{"have", 0}}));
}

TEST_F(UploadFixture, ARefusedBodyIsDrainedForALimitedTimeOnly) {
    struct ShortDrain {
        ShortDrain() { uploadfiles::setDrainLimit(std::chrono::milliseconds(300)); }
        ~ShortDrain() { uploadfiles::setDrainLimit(uploadfiles::defaultDrainLimit); }
    } shortDrain;
    ASSERT_EQ(phone.piece(id, 100, 0, "d.txt", "12345").status, 200);
    const int fd = connectTo(phone.port);
    ASSERT_GE(fd, 0);
    const timeval wait = {20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // A gap, refused before the body; the body then trickles in far slower than the drain
    // allows, one byte at a time.
    ASSERT_TRUE(sendEverything(fd, phone.pieceHead(id, 2000, 50, "d.txt", 1000)));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int i = 0; i < 50 && !stop; ++i) {
            if (!sendEverything(fd, "z")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    });
    const Response answer = parseResponse(receiveAll(fd));
    stop = true;
    trickle.join();
    ::close(fd);
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.json(), conflict(5));
}

TEST_F(UploadFixture, PiecesJustBegunHoldLittleMemory) {
    SKIP_MEMORY_CHECK_UNDER_SANITIZERS();
    // Each connection sends the head of a whole 16 MiB piece and one byte of it, then waits.
    constexpr int connections = 48;
    // Two phones, each within its share of workers, so that every piece is begun at once.
    const UploadClient second{fixture.port(), fixture.pair("Second")};
    const std::int64_t before = residentKiB();
    std::vector<int> fds;
    for (int k = 0; k < connections; ++k) {
        std::string upload = "00000000000000000000000000000000";
        const std::string digits = std::to_string(k);
        upload.replace(upload.size() - digits.size(), digits.size(), digits);
        // One source address each, so that no share per peer gets in the way.
        const int fd = connectFrom("127.0.0." + std::to_string(k + 2), phone.port);
        ASSERT_GE(fd, 0);
        const timeval wait = {20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const UploadClient& sender = k % 2 == 0 ? phone : second;
        ASSERT_TRUE(sendEverything(fd, sender.pieceHead(upload, largestPiece, 0, "m.bin",
                                                        largestPiece, "Expect: 100-continue\r\n")));
        fds.push_back(fd);
    }
    for (const int fd : fds) {
        EXPECT_EQ(receiveUpTo(fd, interim.size()), interim);
        sendEverything(fd, "x");
    }
    std::int64_t peak = 0;
    for (int sample = 0; sample < 20; ++sample) {
        peak = std::max(peak, residentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const int fd : fds) ::close(fd);
    EXPECT_LT(peak - before, 48 * 1024)
        << "KiB more resident with " << connections << " pieces begun";
}

TEST_F(UploadFixture, RefusalsAnswerWithTheirReasonAndChangeNothing) {
    ASSERT_EQ(phone.piece(id, 10, 0, "r.txt", "12345").status, 200);
    const std::string query = "?id=" + id + "&size=10&offset=5&name=r.txt";
    const std::string token = phone.token;
    struct Case {
        std::string method, target, token, contentLength;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"PUT", query, token, "5", 405, "Use GET or POST"},
        {"POST", query, "", "5", 401, "Not paired with this Mac"},
        {"POST", query, token.substr(1), "5", 401, "Not paired with this Mac"},
        {"POST", "?size=10&offset=5&name=r.txt", token, "5", 400, "Bad upload id"},
        {"POST", "?id=0123456789ABCDEF&size=10&offset=5&name=r", token, "5", 400, "Bad upload id"},
        {"GET", "?id=" + id, token, "", 400, "Bad upload size"},
        {"POST", "?id=" + id + "&size=-1&offset=5&name=r", token, "5", 400, "Bad upload size"},
        {"POST", "?id=" + id + "&size=1x&offset=5&name=r", token, "5", 400, "Bad upload size"},
        {"POST", "?id=" + id + "&size=99999999999999999999&offset=5&name=r", token, "5", 400,
         "Bad upload size"},
        {"POST", "?id=" + id + "&size=10&offset=&name=r", token, "5", 400, "Bad upload offset"},
        {"POST", "?id=" + id + "&size=10&offset=%zz&name=r", token, "5", 400, "Bad upload offset"},
        {"POST", "?id=" + id + "&size=10&offset=5", token, "5", 400, "Missing file name"},
        {"POST", "?id=" + id + "&size=10&offset=5&name=", token, "5", 400, "Missing file name"},
        {"POST", query, token, "", 400, "Missing Content-Length"},
        {"POST", query, token, "-5", 400, "Missing Content-Length"},
        {"POST", query, token, "5x", 400, "Missing Content-Length"},
        {"POST", query, token, "6", 400, "More data than the file size"},
        {"POST", "?id=" + id + "&size=10&offset=9223372036854775807&name=r", token, "5", 400,
         "More data than the file size"},
    };
    for (const Case& c : cases) {
        std::string message = c.method + " /api/upload" + c.target + " HTTP/1.1\r\n";
        if (!c.token.empty()) message += "x-transfer-token: " + c.token + "\r\n";
        if (!c.contentLength.empty()) message += "Content-Length: " + c.contentLength + "\r\n";
        message += "\r\n";
        if (c.contentLength == "5" || c.contentLength == "6") {
            message += std::string(std::stoul(c.contentLength), 'z');  // drained, not stored
        }
        const Response answer = parseResponse(testsupport::exchange(phone.port, message));
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(answer.json(), nlohmann::json({{"error", c.error}})) << c.method << c.target;
    }
    EXPECT_EQ(readFile(staging()), "12345");
    EXPECT_EQ(uploadEvents().size(), 1u);
}

// A body whose extent two readers could take differently is refused before any of it is taken,
// so nothing framed one way is stored as data.
TEST_F(UploadFixture, AmbiguousFramingIsRefusedBeforeTheBody) {
    ASSERT_EQ(phone.piece(id, 10, 0, "r.txt", "12345").status, 200);
    const std::string head =
        "POST /api/upload?id=" + id +
        "&size=10&offset=5&name=r.txt HTTP/1.1\r\nx-transfer-token: " + phone.token + "\r\n";
    const struct {
        std::string framing, body;
        int status;
        std::string error;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", "5\r\n67890\r\n", 400,
         "Send either Content-Length or Transfer-Encoding"},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", "67890", 400, "Conflicting Content-Length"},
        {"Content-Length: 5\r\ncontent-length: 5 \r\n", "67890", 200, ""},  // the same twice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.framing);
        const Response answer =
            parseResponse(testsupport::exchange(phone.port, head + c.framing + "\r\n" + c.body));
        EXPECT_EQ(answer.status, c.status);
        if (!c.error.empty()) {
            EXPECT_EQ(answer.json(), nlohmann::json({{"error", c.error}}));
            EXPECT_EQ(readFile(staging()), "12345");
        }
    }
}

TEST_F(UploadFixture, AnotherServerOnTheSameFolderLeavesAPieceInFlightAlone) {
    const std::string contents = randomBytes(3'000'000, 21);
    const auto size = static_cast<std::int64_t>(contents.size());
    ASSERT_EQ(phone.piece(id, size, 0, "two.bin", contents.substr(0, 1'000'000)).status, 200);

    // A piece under way: more than one buffer's worth of it is already in the staging file.
    const int fd = connectTo(phone.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendEverything(fd, phone.pieceHead(id, size, 1'000'000, "two.bin", 1'500'000)));
    ASSERT_TRUE(sendEverything(fd, contents.substr(1'000'000, 1'200'000)));
    for (int i = 0; i < 200 && std::filesystem::file_size(staging()) <= 1'000'000u; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(std::filesystem::file_size(staging()), 1'000'000u);

    // Meanwhile another program starts sharing the same folders and is asked about the upload.
    const auto other =
        TransferServer::create(fixture.share.path(), 0, fixture.store, std::nullopt, inbox);
    other->start();
    const UploadClient elsewhere{other->boundPort(), phone.token};
    EXPECT_EQ(elsewhere.status(id, size).json(), nlohmann::json({{"have", 1'000'000}}));
    // ... and sent the same piece: it must not write into the one arriving.
    EXPECT_EQ(elsewhere.piece(id, size, 1'000'000, "two.bin", contents.substr(1'000'000, 1'500'000))
                  .json(),
              conflict(1'000'000));

    ASSERT_TRUE(sendEverything(fd, contents.substr(2'200'000, 300'000)));
    EXPECT_EQ(parseResponse(receiveAll(fd)).json(), nlohmann::json({{"have", 2'500'000}}));
    ::close(fd);
    EXPECT_EQ(phone.piece(id, size, 2'500'000, "two.bin", contents.substr(2'500'000)).json(),
              doneAnswer(size, "two.bin"));
    EXPECT_EQ(checksum(readFile(inbox / "two.bin")), checksum(contents));
    other->stop();
}

TEST_F(UploadFixture, UnpairedSendersAreAnsweredAtOnceWithoutWaitingForTheirBodies) {
    // Many connections announce a whole piece without a token and then send nothing: each is
    // told at once, rather than a worker waiting for a body that may never come.
    std::vector<int> connections;
    for (int i = 0; i < 64; ++i) {
        const int fd = connectTo(phone.port);
        ASSERT_GE(fd, 0);
        const timeval wait = {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const std::string head = "POST " + UploadClient::pieceTarget(id, 16777216, 0, "x.bin") +
                                 " HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n";
        ASSERT_TRUE(sendEverything(fd, head));
        connections.push_back(fd);
    }
    for (const int fd : connections) {
        const Response answer = parseResponse(receiveUpTo(fd, 200));
        EXPECT_EQ(answer.status, 401);
        ::close(fd);
    }
}
