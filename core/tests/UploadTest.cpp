// The upload exchange on a real server over loopback.
#include "TestSupport.hpp"
#include "UploadClient.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <thread>

using namespace testsupport;
using transfercore::ServerEvent;
using transfercore::TransferServer;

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
    // count check; their bodies then race for the lock.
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

    const std::vector<Response> middle = sendTwice(0, 150'000);
    EXPECT_EQ(middle[0].json(), nlohmann::json({{"have", 150'000}}));
    EXPECT_EQ(middle[1].status, 409);
    EXPECT_EQ(middle[1].json(), conflict(150'000));
    EXPECT_EQ(checksum(readFile(staging())), checksum(contents.substr(0, 150'000)));

    // The copy of the last piece that loses the race finds the upload finished, not restarted.
    const std::vector<Response> last = sendTwice(150'000, 50'000);
    EXPECT_EQ(last[0].json(), doneAnswer(200'000, "twice.bin"));
    EXPECT_EQ(last[1].json(), doneAnswer(200'000, "twice.bin"));
    EXPECT_EQ(savedNames(), std::vector<std::string>{"twice.bin"});
    EXPECT_EQ(checksum(readFile(inbox / "twice.bin")), checksum(contents));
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
    // No file system takes a name this long, so the move fails.
    const std::string longName(300, 'n');
    const Response failed = phone.piece(id, 5, 0, longName, "12345");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(
        failed.json(),
        nlohmann::json({{"error", "Received, but couldn't name it " + longName + " on the Mac"}}));
    EXPECT_EQ(phone.status(id, 5).json(), nlohmann::json({{"have", 5}}));
    EXPECT_EQ(uploadEvents().size(), 1u);

    // An empty piece at the end retries the move, under the name it now carries.
    EXPECT_EQ(phone.piece(id, 5, 5, "short.txt", "").json(), doneAnswer(5, "short.txt"));
    EXPECT_EQ(readFile(inbox / "short.txt"), "12345");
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
