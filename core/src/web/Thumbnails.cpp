#include "web/Thumbnails.hpp"

#include "platform/ChildProcess.hpp"
#include "transfercore/HTTPResponse.hpp"
#include "transfercore/UniqueFd.hpp"
#include "web/Md5.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace transfercore::web {

namespace {

// A helper still at work after this is killed: a picture the phone waits longer for than this is
// one it has scrolled past, and a file that takes it is likely hostile.
constexpr auto helperDeadline = std::chrono::seconds(5);
// A request waits this long for a helper to come free, and only this many wait: a screenful of
// thumbnails queues, a flood is told to come back.
constexpr auto slotWait = std::chrono::seconds(10);
constexpr int maxWaiting = 64;
// Above a 1024-pixel RGBA PNG of pure noise with its wire form (about 8.5 MiB together); with at
// most maxHelpers() at once, the answers in memory stay under 48 MiB.
constexpr std::size_t maxHelperOutput = std::size_t{12} << 20;
// A stored entry larger than this is not a thumbnail.
constexpr off_t maxEntrySize = off_t{16} << 20;

// The helper's exit statuses that say why there is no picture.
constexpr int notAnImage = 2;
constexpr int tooLarge = 3;

std::filesystem::path defaultHelper() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    std::filesystem::path helper =
        self.parent_path().parent_path() / "libexec" / "pellorin" / "pellorin-thumbnailer";
    return ::access(helper.c_str(), X_OK) == 0 ? helper : std::filesystem::path();
}

std::filesystem::path defaultStore() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
        return std::filesystem::path(cache) / "thumbnails";
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return std::filesystem::path(home) / ".cache" / "thumbnails";
    }
    return {};
}

struct Part {
    std::string_view tag;
    std::string_view bytes;
};

// The helper's answer cut into its parts; nothing when it is not whole.
std::optional<std::vector<Part>> partsOf(std::string_view output) {
    std::vector<Part> parts;
    while (!output.empty()) {
        if (output.size() < 12) return std::nullopt;
        std::uint64_t length = 0;
        for (int i = 0; i < 8; ++i) {
            length |= std::uint64_t(static_cast<unsigned char>(output[4 + i])) << (8 * i);
        }
        if (length > output.size() - 12) return std::nullopt;
        parts.push_back({output.substr(0, 4), output.substr(12, length)});
        output.remove_prefix(12 + length);
    }
    return parts;
}

std::optional<std::string_view> typeOf(std::string_view tag) {
    if (tag == "JPEG") return "image/jpeg";
    if (tag == "WEBP") return "image/webp";
    if (tag == "PNG ") return "image/png";
    return std::nullopt;
}

void sendPicture(int socket, const Part& picture, std::string_view type) {
    std::string message =
        HTTPResponse::head(200, {{"Content-Type", std::string(type)},
                                 {"Content-Length", std::to_string(picture.bytes.size())},
                                 {"Cache-Control", "private, no-cache"},
                                 {"X-Content-Type-Options", "nosniff"}});
    message += picture.bytes;
    HTTPResponse::sendAll(socket, message);
}

// Creates the folders the standard asks for, each 0700 when made here; folders that exist keep
// the modes their owner gave them.
bool makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path made;
    for (const auto& component : folder) {
        made /= component;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat info;
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether the store's size folder and the store itself are folders of their own rather than
// links: where the store lies is the user's choice, but a link put in place of either would
// have entries written and read elsewhere.
bool ownFolders(const std::filesystem::path& folder) {
    struct stat info;
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           ::lstat(folder.parent_path().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Writes a store entry as the standard says: to a temporary file in the same folder, then
// renamed over the name, so that a reader never sees half an entry. 0600, as mkstemp makes it.
void writeEntry(const std::filesystem::path& folder, const std::string& name,
                std::string_view png) {
    if (!makeFolders(folder) || !ownFolders(folder)) return;
    std::string temporary = (folder / (name + ".XXXXXX")).string();
    UniqueFd fd(::mkstemp(temporary.data()));
    if (!fd) return;
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    bool written = true;
    while (written && !png.empty()) {
        const ssize_t n = ::write(fd.get(), png.data(), png.size());
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) png.remove_prefix(static_cast<std::size_t>(n));
    }
    fd = UniqueFd();
    if (!written || ::rename(temporary.c_str(), (folder / name).c_str()) != 0) {
        ::unlink(temporary.c_str());
    }
}

}  // namespace

// One helper's turn: taken when fewer than maxHelpers() run, after waiting up to slotWait.
class Thumbnails::Slot {
  public:
    explicit Slot(Thumbnails& owner) : owner_(owner) {
        std::unique_lock<Mutex> hold(owner_.slotsLock_);
        if (owner_.running_ >= maxHelpers()) {
            if (owner_.waiting_ >= maxWaiting) return;
            ++owner_.waiting_;
            owner_.slotFreed_.wait_for(hold, slotWait, [this]() NO_THREAD_SAFETY_ANALYSIS {
                return owner_.running_ < maxHelpers();
            });
            --owner_.waiting_;
            if (owner_.running_ >= maxHelpers()) return;
        }
        ++owner_.running_;
        taken_ = true;
    }
    ~Slot() {
        if (!taken_) return;
        {
            MutexLock hold(owner_.slotsLock_);
            --owner_.running_;
        }
        owner_.slotFreed_.notify_one();
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const { return taken_; }

  private:
    Thumbnails& owner_;
    bool taken_ = false;
};

Thumbnails::Thumbnails(const share::SharedFolder& folder)
    : folder_(folder), helper_(defaultHelper()), store_(defaultStore()) {}

void Thumbnails::setHelper(std::filesystem::path helper) {
    MutexLock hold(settingsLock_);
    helper_ = std::move(helper);
}

void Thumbnails::setStore(std::filesystem::path store) {
    MutexLock hold(settingsLock_);
    store_ = std::move(store);
}

std::filesystem::path Thumbnails::helper() const {
    MutexLock hold(settingsLock_);
    return helper_;
}

std::filesystem::path Thumbnails::store() const {
    MutexLock hold(settingsLock_);
    return store_;
}

int Thumbnails::maxHelpers() {
    const unsigned processors = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(processors, 1u, 4u));
}

std::string Thumbnails::fileUri(std::string_view absolutePath) {
    // GLib's set for paths: the unreserved characters, "/" and the sub-delimiters it allows;
    // every other byte (UTF-8 included) as %XX in upper case.
    static constexpr std::string_view kept = "!$&'()*+,-./:=@_~";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : absolutePath) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || kept.find(c) != std::string_view::npos) {
            uri += c;
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 15];
        }
    }
    return uri;
}

void Thumbnails::serve(int socket, const HTTPRequest& request) {
    const QueryParameter sizeParameter = request.parameter("size");
    // The standard's "large" (256) and "xx-large" (1024) sizes: the grid's and the viewer's.
    const std::string_view size = sizeParameter.value;
    if (size != "256" && size != "1024") {
        return HTTPResponse::json(socket, 400, {{"error", "Bad size"}});
    }
    const auto file = folder_.openFile(socket, request);
    if (!file) return;
    const std::filesystem::path program = helper();
    if (program.empty()) {
        return HTTPResponse::json(socket, 501,
                                  {{"error", "Thumbnails are not available on this computer"}});
    }
    const Slot slot(*this);
    if (!slot) {
        const std::string body = HTTPResponse::serialize({{"error", "Busy, try again"}});
        std::string message =
            HTTPResponse::head(503, {{"Content-Type", "application/json"},
                                     {"Content-Length", std::to_string(body.size())},
                                     {"Retry-After", "1"}});
        HTTPResponse::sendAll(socket, message + body);
        return;
    }

    const std::string uri = fileUri(file->resolved);
    const std::string name = md5Hex(uri) + ".png";
    const std::string mtime = std::to_string(static_cast<long long>(file->info.st_mtime));
    const std::string bytes = std::to_string(static_cast<long long>(file->info.st_size));
    const std::filesystem::path storeRoot = store();
    const std::filesystem::path folder = storeRoot.empty()
                                             ? std::filesystem::path()
                                             : storeRoot / (size == "256" ? "large" : "xx-large");
    const auto run = [&](const char* mode, int input) {
        return sys::runChild(program.string(), {mode, std::string(size), mtime, bytes},
                             {"LC_ALL=C", "PELLORIN_THUMB_URI=" + uri}, input,
                             std::chrono::steady_clock::now() + helperDeadline, maxHelperOutput);
    };

    // A stored entry, ours or the file manager's, is used only as the helper finds it: whole, a
    // picture, and made from this file as it now is.
    if (!folder.empty() && ownFolders(folder)) {
        const UniqueFd entry(
            ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        struct stat info;
        if (entry && ::fstat(entry.get(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_size <= maxEntrySize) {
            const sys::ChildOutput checked = run("check", entry.get());
            const auto parts = checked.status == 0 ? partsOf(checked.output) : std::nullopt;
            if (parts && parts->size() == 1) {
                if (const auto type = typeOf(parts->front().tag)) {
                    return sendPicture(socket, parts->front(), *type);
                }
            }
        }
    }

    const sys::ChildOutput made = run("make", file->fd.get());
    const auto parts = made.status == 0 ? partsOf(made.output) : std::nullopt;
    if (parts && parts->size() == 2 && (*parts)[0].tag == "PNG ") {
        if (const auto type = typeOf((*parts)[1].tag)) {
            if (!folder.empty()) writeEntry(folder, name, (*parts)[0].bytes);
            return sendPicture(socket, (*parts)[1], *type);
        }
    }
    if (made.status == notAnImage) {
        return HTTPResponse::json(socket, 415, {{"error", "Not a picture"}});
    }
    if (made.status == tooLarge) {
        return HTTPResponse::json(socket, 422, {{"error", "That picture is too large"}});
    }
    HTTPResponse::json(socket, 422, {{"error", "Can't make a thumbnail of that file"}});
}

}  // namespace transfercore::web
