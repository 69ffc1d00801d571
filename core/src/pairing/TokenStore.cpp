#include "transfercore/TokenStore.hpp"

#include "platform/Sys.hpp"
#include "platform/Text.hpp"
#include "transfercore/UniqueFd.hpp"

#include <sys/file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <utility>

namespace transfercore {

namespace {

using Clock = std::chrono::system_clock;

// Whole seconds the in-memory time can hold either side of 1970 (nanosecond ticks in 64 bits).
constexpr double secondsLimit = 9.0e9;

std::size_t codePoints(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// Seconds since 1970 as written in the file: a decimal floating-point number, or 0.
Clock::time_point readTime(std::string_view field) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    // Read in the classic locale, whatever the program's is (a desktop app's may have a decimal
    // comma), by a stream, since libc++ before 20 has no floating-point from_chars. Only the
    // characters of a decimal number are let through: a stream would also take a second sign,
    // and libc++'s hexadecimal.
    double seconds = 0;
    if (!field.empty() && field.front() != '+' &&
        field.find_first_not_of("0123456789.eE+-") == std::string_view::npos) {
        std::istringstream in{std::string(field)};
        in.imbue(std::locale::classic());
        in >> std::noskipws >> seconds;
        if (in.fail() || in.peek() != std::char_traits<char>::eof()) seconds = 0;
    }
    if (!std::isfinite(seconds)) seconds = 0;
    seconds = std::clamp(seconds, -secondsLimit, secondsLimit);
    // Whole seconds as an integer: scaled to clock ticks as a double they would lose the last
    // second of large times, and a save would write back a different number.
    const double whole = std::trunc(seconds);
    return Clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(whole)) +
                             std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(seconds - whole)));
}

std::int64_t modifiedNanos(const struct stat& info) {
    const struct timespec& time = sys::modificationTime(info);
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Creates `directory` and any missing parents with mode 0700; existing ones keep their mode.
void makeDirectories(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& component : directory) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

// The name as the file can hold it: one field of one line, never empty.
std::string storedName(std::string name) {
    for (char& c : name) {
        if (c == '\t' || c == '\n') c = ' ';
    }
    return name.empty() ? std::string("Phone") : name;
}
}  // namespace

std::filesystem::path TokenStore::defaultDirectory() {
    std::filesystem::path home;
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') {
        home = value;
    } else {
        home = "/";
    }
#if defined(__APPLE__)
    // A convention, not a feature: the Mac keeps application state here, other systems follow
    // the XDG base directories.
    return home / "Library" / "Application Support" / "Pellorin";
#else
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::filesystem::path(data) / "Pellorin";
    }
    return home / ".local" / "share" / "Pellorin";
#endif
}

TokenStore::TokenStore(std::filesystem::path directory, std::chrono::milliseconds recheck)
    : directory_(std::move(directory)), file_(directory_ / "paired.txt"), recheck_(recheck) {
    Reading reading = read(file_);
    MutexLock hold(lock_);
    seen_ = reading.stamp;
    damaged_ = reading.damaged;
    onDisk_ = std::move(reading.phones);
    phones_ = onDisk_;
    nextCheck_ = std::chrono::steady_clock::now() + recheck_;
}

std::string TokenStore::SaveFailure::text() const {
    return "Couldn't save paired phones to " + file.string() + ": " + reason;
}

std::vector<TokenStore::Phone> TokenStore::all() const {
    refresh();
    MutexLock hold(lock_);
    return phones_;
}

bool TokenStore::isValid(std::optional<std::string_view> token) const {
    if (!token || codePoints(*token) != 64) return false;
    refresh();
    MutexLock hold(lock_);
    // Look at every phone, so the time taken does not tell which one matched.
    bool found = false;
    for (const Phone& phone : phones_) found |= text::constantTimeEquals(phone.token, *token);
    return found;
}

std::string TokenStore::add(std::string device) {
    unsigned char bytes[32];
    sys::secureRandom(bytes, sizeof bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    token.reserve(64);
    for (const unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 0x0F];
    }
    Phone phone{token, storedName(std::move(device)), Clock::now()};
    {
        MutexLock hold(lock_);
        phones_.push_back(phone);
        pending_.push_back({std::move(phone), false, std::nullopt});
    }
    save();
    return token;
}

bool TokenStore::forgetAll() {
    {
        MutexLock hold(lock_);
        phones_.clear();
        pending_.push_back({std::nullopt, true, std::nullopt});
    }
    return save();
}

bool TokenStore::forget(const std::string& token) {
    refresh();
    {
        MutexLock hold(lock_);
        const auto held = std::find_if(phones_.begin(), phones_.end(),
                                       [&](const Phone& phone) { return phone.token == token; });
        if (held == phones_.end()) return false;
        phones_.erase(held);
        pending_.push_back({std::nullopt, false, token});
    }
    return save();
}

bool TokenStore::rename(const std::string& token, std::string newName) {
    refresh();
    newName = storedName(std::move(newName));
    {
        MutexLock hold(lock_);
        const auto held = std::find_if(phones_.begin(), phones_.end(),
                                       [&](const Phone& phone) { return phone.token == token; });
        if (held == phones_.end()) return false;
        held->device = newName;
        pending_.push_back({std::nullopt, false, std::nullopt, Phone{token, newName, {}}});
    }
    save();
    return true;
}

std::optional<std::string> TokenStore::deviceOf(std::optional<std::string_view> token) const {
    if (!token || codePoints(*token) != 64) return std::nullopt;
    refresh();
    MutexLock hold(lock_);
    std::optional<std::string> device;
    for (const Phone& phone : phones_) {
        if (text::constantTimeEquals(phone.token, *token)) device = phone.device;
    }
    return device;
}

void TokenStore::setOnSaveFailure(SaveFailureHandler handler) {
    auto shared =
        handler ? std::make_shared<const SaveFailureHandler>(std::move(handler)) : nullptr;
    MutexLock hold(handlerLock_);
    onSaveFailure_ = std::move(shared);
}

void TokenStore::report(std::optional<int> error) {
    std::shared_ptr<const SaveFailureHandler> handler;
    {
        MutexLock hold(handlerLock_);
        const bool wasFailing = std::exchange(failing_, error.has_value());
        if (!error || wasFailing) return;
        handler = onSaveFailure_;
    }
    if (handler) (*handler)(SaveFailure{file_, sys::errnoText(*error)});
}

std::string TokenStore::format(const std::vector<Phone>& phones) {
    std::string text;
    for (const Phone& phone : phones) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(phone.paired.time_since_epoch());
        text += phone.token;
        text += '\t';
        text += phone.device;
        text += '\t';
        text += std::to_string(seconds.count());
        text += '\n';
    }
    return text;
}

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool isIssuedToken(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool isSeconds(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// A line that an editor or another tool bent out of shape (spaces for tabs, white space around
// the fields, the time left out) but whose token is intact: the phone stays paired. The name is
// what lies between the token and a trailing number, the time that number or `missingTime`.
std::optional<TokenStore::Phone> salvage(std::string_view line,
                                         std::chrono::system_clock::time_point missingTime) {
    line = trimBlanks(line);
    const auto tokenEnd = std::find_if(line.begin(), line.end(), isBlank) - line.begin();
    const std::string_view token = line.substr(0, static_cast<std::size_t>(tokenEnd));
    if (!isIssuedToken(token)) return std::nullopt;
    std::string_view rest = trimBlanks(line.substr(token.size()));
    auto paired = missingTime;
    const auto lastStart = std::find_if(rest.rbegin(), rest.rend(), isBlank).base() - rest.begin();
    if (const std::string_view last = rest.substr(static_cast<std::size_t>(lastStart));
        isSeconds(last)) {
        paired = readTime(last);
        rest = trimBlanks(rest.substr(0, static_cast<std::size_t>(lastStart)));
    }
    std::string device(rest);
    std::replace(device.begin(), device.end(), '\t', ' ');
    return TokenStore::Phone{text::asciiLower(token), std::move(device), paired};
}

}  // namespace

std::vector<TokenStore::Phone> TokenStore::parseLines(std::string_view text, std::size_t& skipped,
                                                      Clock::time_point missingTime) {
    skipped = 0;
    std::vector<Phone> phones;
    // A byte-order mark that an editor put in front is not part of the first token.
    if (text.starts_with("\xEF\xBB\xBF")) {
        ++skipped;
        text.remove_prefix(3);
    }
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        // A file saved with CR LF line ends: the CR is not part of the time.
        if (line.ends_with('\r')) {
            ++skipped;
            line.remove_suffix(1);
        }
        // Nor is one in front of any other line (files joined together): were it kept as part of
        // a token, the token would lose it when saved first in the file.
        if (line.starts_with("\xEF\xBB\xBF")) {
            ++skipped;
            line.remove_prefix(3);
        }
        if (line.empty()) continue;
        // A line that is not UTF-8 costs at most itself: a sound token keeps its phone, with the
        // name repaired; the file's bytes are kept aside before it is rewritten (see save()).
        std::string repaired;
        if (!text::isValidUtf8(line)) {
            ++skipped;
            const auto tab = line.find('\t');
            if (!text::isValidUtf8(line.substr(0, tab))) continue;
            repaired = text::repairUtf8(line);
            line = repaired;
        }

        std::vector<std::string_view> fields;
        for (std::string_view rest = line;;) {
            const auto tab = rest.find('\t');
            fields.push_back(rest.substr(0, tab));
            if (tab == std::string_view::npos) break;
            rest = rest.substr(tab + 1);
        }
        if (fields.size() < 3 || codePoints(fields[0]) != 64) {
            if (repaired.empty()) ++skipped;
            if (auto salvaged = salvage(line, missingTime)) phones.push_back(std::move(*salvaged));
            continue;
        }
        phones.push_back({std::string(fields[0]), std::string(fields[1]), readTime(fields[2])});
    }
    return phones;
}

std::vector<TokenStore::Phone> TokenStore::parse(std::string_view text) {
    std::size_t skipped;
    return parseLines(text, skipped);
}

TokenStore::Stamp TokenStore::stampFrom(const struct stat& info) {
    return {true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size), modifiedNanos(info)};
}

TokenStore::Stamp TokenStore::stampOf(const std::filesystem::path& file) {
    struct stat info;
    if (::stat(file.c_str(), &info) != 0) return {};
    return stampFrom(info);
}

TokenStore::Reading TokenStore::read(const std::filesystem::path& file) {
    Reading reading;
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        // A file that is there but cannot be read must not be taken for "no phones" and
        // replaced by a save.
        reading.stamp = stampOf(file);
        reading.damaged = reading.stamp.exists;
        return reading;
    }
    struct stat info;
    std::string text;
    if (::fstat(fd.get(), &info) == 0) {
        reading.stamp = stampFrom(info);
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            reading.damaged = true;
            return reading;
        }
    }
    std::size_t skipped = 0;
    const auto fileTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(reading.stamp.modifiedNanos)));
    reading.phones = parseLines(text, skipped, fileTime);
    reading.damaged = skipped > 0;
    return reading;
}

std::vector<TokenStore::Phone> TokenStore::applied(std::vector<Phone> phones,
                                                   const std::vector<Change>& changes) {
    for (const Change& change : changes) {
        if (change.forgetEverything) {
            phones.clear();
        } else if (change.forgotten) {
            std::erase_if(phones, [&](const Phone& p) { return p.token == *change.forgotten; });
        } else if (change.renamed) {
            for (Phone& p : phones) {
                if (p.token == change.renamed->token) p.device = change.renamed->device;
            }
        } else if (change.added) {
            const bool known = std::any_of(phones.begin(), phones.end(), [&](const Phone& p) {
                return p.token == change.added->token;
            });
            if (!known) phones.push_back(*change.added);
        }
    }
    return phones;
}

void TokenStore::refresh() const {
    Stamp seen;
    {
        MutexLock hold(lock_);
        const auto now = std::chrono::steady_clock::now();
        if (now < nextCheck_) return;
        nextCheck_ = now + recheck_;
        seen = seen_;
    }
    if (stampOf(file_) == seen) return;
    Reading reading = read(file_);
    MutexLock hold(lock_);
    // A save that finished meanwhile knows better than this reading.
    if (!(seen_ == seen)) return;
    seen_ = reading.stamp;
    damaged_ = reading.damaged;
    onDisk_ = std::move(reading.phones);
    phones_ = applied(onDisk_, pending_);
}

namespace {

// The steps of a save, each giving 0 or the errno of what failed.

// The lock file serialises every save of this file: a store's threads as well as other programs
// (each save opens it anew, and flock locks belong to the open file).
int takeSaveLock(const std::filesystem::path& directory, UniqueFd& lockFile) {
    lockFile.reset(::open((directory / ".paired.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lockFile) return errno;
    while (::flock(lockFile.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Lines a store could not read are someone's phones too: the file's bytes stay beside it, under
// the first free name (an earlier damaged file kept there stays too).
int keepDamagedBytes(const std::filesystem::path& directory, const std::filesystem::path& file) {
    constexpr int keptFiles = 100;
    for (int n = 0; n < keptFiles; ++n) {
        std::string name = "paired.txt.bad";
        if (n > 0) name.append(".").append(std::to_string(n));
        const std::filesystem::path kept = directory / name;
        if (n == keptFiles - 1) ::unlink(kept.c_str());
        if (::link(file.c_str(), kept.c_str()) == 0) {
            ::chmod(kept.c_str(), 0600);
            return 0;
        }
        if (errno == EEXIST) continue;
        return errno == ENOENT ? 0 : errno;
    }
    return 0;
}

// Writes `text` to a new file beside `file`, flushes it and renames it into place. mkostemp
// creates the file with mode 0600 before a byte is written: the tokens are never readable by
// others, not even for a moment.
int replaceFile(const std::filesystem::path& directory, const std::filesystem::path& file,
                const std::string& text) {
    std::string tempPath = (directory / ".paired.txt.XXXXXX").string();
    UniqueFd fd(::mkostemp(tempPath.data(), O_CLOEXEC));
    if (!fd) return errno;
    int error = 0;
    ::fchmod(fd.get(), 0600);
    if (!sys::writeAll(fd.get(), text.data(), text.size()) || !sys::syncToDisk(fd.get())) {
        error = errno;
    }
    if (::close(fd.release()) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(tempPath.c_str(), file.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(tempPath.c_str());
    return error;
}

}  // namespace

bool TokenStore::save() {
    makeDirectories(directory_);
    UniqueFd lockFile;
    int error = takeSaveLock(directory_, lockFile);
    if (error != 0) {
        report(error);
        return false;
    }

    Stamp seen;
    std::vector<Phone> base;
    bool damaged;
    std::vector<Change> changes;
    {
        MutexLock hold(lock_);
        seen = seen_;
        base = onDisk_;
        damaged = damaged_;
        changes = pending_;
    }
    if (!(stampOf(file_) == seen)) {
        Reading reading = read(file_);
        seen = reading.stamp;
        base = std::move(reading.phones);
        damaged = reading.damaged;
    }
    std::vector<Phone> merged = applied(base, changes);

    if (damaged) error = keepDamagedBytes(directory_, file_);
    if (error == 0) error = replaceFile(directory_, file_, format(merged));
    const bool ok = error == 0;
    if (ok) {
        sys::syncFolder(directory_);
        seen = stampOf(file_);
        damaged = false;
    }

    {
        MutexLock hold(lock_);
        if (ok) {
            // The changes written are done with; any made since stay pending.
            pending_.erase(pending_.begin(),
                           pending_.begin() + static_cast<std::ptrdiff_t>(changes.size()));
            seen_ = seen;
            onDisk_ = std::move(merged);
            damaged_ = damaged;
        } else if (!(seen_ == seen)) {
            // What another program wrote is known now; this store's changes stay pending for
            // the next save.
            seen_ = seen;
            onDisk_ = std::move(base);
            damaged_ = damaged;
        }
        phones_ = applied(onDisk_, pending_);
        nextCheck_ = std::chrono::steady_clock::now() + recheck_;
    }
    report(ok ? std::nullopt : std::optional<int>(error));
    return ok;
}

}  // namespace transfercore
