// The upload folder: where it is, its default, and the stale partial uploads removed from its
// staging area.
#include "platform/Sys.hpp"
#include "transfercore/UniqueFd.hpp"
#include "upload/UploadFiles.hpp"
#include "upload/UploadNames.hpp"
#include "upload/UploadSlots.hpp"
#include "upload/Uploads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <vector>

namespace transfercore::upload {

namespace {

// Seven days in seconds (7 * 86400), measured against a file's last modification time.
constexpr auto staleAfter = std::chrono::seconds(604800);

// The size test has to come first: with a text shorter than the suffix the subtraction would wrap
// around, and substr would throw for a start past the end.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::filesystem::path defaultFolder(const std::filesystem::path& shared) {
    return shared / "From BlackBerry";
}

Uploads::Uploads(std::shared_ptr<TokenStore> store, const Events& events,
                 std::optional<std::filesystem::path> folder)
    : store_(std::move(store)), events_(events), folder_(std::move(folder)) {}

std::optional<std::filesystem::path> Uploads::folder() const {
    MutexLock hold(folderLock_);
    return folder_;
}

// Reads the path and its number under one lock, so a concurrent setFolder cannot pair the old path
// with the new number. Relaxed order is enough here because the number is only changed under that
// same lock.
std::optional<std::filesystem::path> Uploads::folder(std::uint64_t& version) const {
    MutexLock hold(folderLock_);
    version = folderVersion_.load(std::memory_order_relaxed);
    return folder_;
}

void Uploads::setFolder(std::optional<std::filesystem::path> folder) {
    if (folder) folder = sys::standardized(*folder);
    {
        MutexLock hold(folderLock_);
        folder_ = std::move(folder);
        // Counts every call, even one that sets the same path again. The release pairs with the
        // acquire in folderVersion(), which reads the number without the lock.
        folderVersion_.fetch_add(1, std::memory_order_release);
    }
    // Runs after the lock's scope has ended, because removeStale takes folderLock_ again through
    // folder().
    removeStale();
}

void Uploads::removeStale() {
    const std::optional<std::filesystem::path> inbox = folder();
    if (!inbox) return;
    const UniqueFd staging = uploadfiles::openStaging(*inbox, uploadfiles::Create::no);
    if (!staging) return;

    // closedir also closes the descriptor its listing was made from, so the listing gets a
    // duplicate and `staging` stays usable for the calls below.
    UniqueFd listed(::fcntl(staging.get(), F_DUPFD_CLOEXEC, 0));
    if (!listed) return;
    DIR* listing = ::fdopendir(listed.get());
    if (listing == nullptr) return;
    listed.release();  // closed with the listing
    // All names are gathered before anything is removed, so the deletions cannot disturb the
    // directory read. "." and ".." are gathered too, but match none of the suffixes.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        names.emplace_back(entry->d_name);
    }
    ::closedir(listing);

    // A server killed while a piece was arriving left bytes past the whole pieces; they go
    // before anything is judged by its age (cutting refreshes the staging file's time, so it
    // never outlives its record without being whole).
    for (const std::string& name : names) {
        if (!endsWith(name, uploadfiles::haveSuffix)) continue;
        const std::string id = name.substr(0, name.size() - uploadfiles::haveSuffix.size());
        if (!uploadnames::isUploadID(id)) continue;
        // The temporary holds the upload's slot until the end of this statement. If a request is
        // storing a piece of this upload, its writer lock is taken and the file is left alone
        // instead of waited for.
        SlotUse(*this, id).cutBackIfIdle(staging.get());
    }

    const auto cutoff = std::chrono::system_clock::now() - staleAfter;
    const auto cutoffSeconds = std::chrono::system_clock::to_time_t(cutoff);
    for (const std::string& name : names) {
        const bool part = endsWith(name, uploadfiles::partSuffix);
        if (!part && !endsWith(name, uploadfiles::haveSuffix) &&
            !endsWith(name, uploadfiles::doneSuffix)) {
            continue;
        }
        struct stat info;
        if (::fstatat(staging.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A file modified exactly at the cutoff second stays; one a second older goes.
        if (info.st_mtime >= cutoffSeconds) continue;
        // remove_all also takes a directory with its contents, which unlinkat with no flags
        // refuses. Failures are ignored either way, so one stubborn entry does not keep the rest
        // from being removed.
        if (part) {
            std::error_code ignored;
            std::filesystem::remove_all(*inbox / uploadfiles::stagingFolderName / name, ignored);
        } else {
            ::unlinkat(staging.get(), name.c_str(), 0);
        }
    }
}

}  // namespace transfercore::upload
