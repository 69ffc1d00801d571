#include "transfercore/TokenStore.hpp"

#include "platform/Sys.hpp"
#include "platform/Text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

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
    double seconds = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), seconds);
    if (error != std::errc() || end != field.data() + field.size() || !std::isfinite(seconds)) {
        seconds = 0;
    }
    seconds = std::clamp(seconds, -secondsLimit, secondsLimit);
    // Whole seconds as an integer: scaled to clock ticks as a double they would lose the last
    // second of large times, and a save would write back a different number.
    const double whole = std::trunc(seconds);
    return Clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(whole)) +
                             std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(seconds - whole)));
}

// Creates `directory` and any missing parents with mode 0700; existing ones keep their mode.
void makeDirectories(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& component : directory) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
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
    return home / "Library" / "Application Support" / "Pellorin";
#else
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::filesystem::path(data) / "Pellorin";
    }
    return home / ".local" / "share" / "Pellorin";
#endif
}

TokenStore::TokenStore(std::filesystem::path directory)
    : directory_(std::move(directory)), file_(directory_ / "paired.txt") {
    load();
}

std::vector<TokenStore::Phone> TokenStore::all() const {
    MutexLock hold(lock_);
    return phones_;
}

bool TokenStore::isValid(std::optional<std::string_view> token) const {
    if (!token || codePoints(*token) != 64) return false;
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
    for (char& c : device) {
        if (c == '\t' || c == '\n') c = ' ';
    }
    {
        MutexLock hold(lock_);
        phones_.push_back({token, device.empty() ? "Phone" : std::move(device), Clock::now()});
        ++version_;
    }
    save();
    return token;
}

void TokenStore::forgetAll() {
    {
        MutexLock hold(lock_);
        phones_.clear();
        ++version_;
    }
    save();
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

std::vector<TokenStore::Phone> TokenStore::parse(std::string_view text) {
    std::vector<Phone> phones;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (line.empty()) continue;

        std::vector<std::string_view> fields;
        for (std::string_view rest = line;;) {
            const auto tab = rest.find('\t');
            fields.push_back(rest.substr(0, tab));
            if (tab == std::string_view::npos) break;
            rest = rest.substr(tab + 1);
        }
        if (fields.size() < 3 || codePoints(fields[0]) != 64) continue;
        phones.push_back({std::string(fields[0]), std::string(fields[1]), readTime(fields[2])});
    }
    return phones;
}

void TokenStore::load() {
    // Runs inside the constructor, before any other thread can reach the store.
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) return;
    const std::string text = contents.str();
    if (!text::isValidUtf8(text)) return;
    phones_ = parse(text);
}

void TokenStore::save() {
    std::string text;
    std::uint64_t version;
    {
        MutexLock hold(lock_);
        text = format(phones_);
        version = version_;
    }

    makeDirectories(directory_);

    // mkostemp creates the file with mode 0600 before a byte is written: the tokens are never
    // readable by others, not even for a moment.
    std::string tempPath = (directory_ / ".paired.txt.XXXXXX").string();
    const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    const bool written = sys::writeAll(fd, text.data(), text.size()) && sys::syncToDisk(fd);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(tempPath.c_str());
        return;
    }

    // Saves on several threads may write their temporary files at once, but only a snapshot
    // newer than the one in place may replace it.
    MutexLock hold(saveLock_);
    if (version <= savedVersion_ || ::rename(tempPath.c_str(), file_.c_str()) != 0) {
        ::unlink(tempPath.c_str());
        return;
    }
    savedVersion_ = version;
    sys::syncFolder(directory_);
    ::chmod(file_.c_str(), 0600);
}

}  // namespace transfercore
