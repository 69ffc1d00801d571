// Public. The phones that paired with this computer, each with the token it must present, kept
// in "paired.txt" inside a per-user state directory. One store serves every server a front end
// starts; all members are safe to call from any thread.
#pragma once

#include "transfercore/ThreadAnnotations.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transfercore {

class TokenStore {
  public:
    struct Phone {
        std::string token;   // as issued: 64 lower-case hexadecimal characters
        std::string device;  // tabs and line feeds turned into spaces; never empty when issued
        std::chrono::system_clock::time_point paired;
    };

    // A save of paired.txt that did not reach the disk: the phones it holds stay valid for this
    // run but would be forgotten at the next start.
    struct SaveFailure {
        std::filesystem::path file;
        std::string reason;  // the system's error text
        // "Couldn't save paired phones to {file}: {reason}"
        std::string text() const;
    };
    using SaveFailureHandler = std::function<void(const SaveFailure&)>;

    // The per-user state directory: $XDG_DATA_HOME/Pellorin, else ~/.local/share/Pellorin
    // (on macOS ~/Library/Application Support/Pellorin). Computed on each call; nothing is
    // created.
    static std::filesystem::path defaultDirectory();

    // Loads `directory`/paired.txt if it can be read; creates nothing. Malformed lines (those
    // that are not UTF-8 among them) are skipped one by one; an unreadable file loads as an
    // empty list. Another program may share the file: every save merges with what it wrote
    // (see add()), and the list is read again when the file has changed, looked at no more
    // often than every `recheck`.
    explicit TokenStore(std::filesystem::path directory,
                        std::chrono::milliseconds recheck = std::chrono::seconds(1));

    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& file() const { return file_; }

    // A copy of the paired phones, in list order.
    std::vector<Phone> all() const EXCLUDES(lock_);

    // True exactly when `token` is 64 characters long and equal to a stored token. The
    // comparison takes the same time whichever token, or none, matches.
    bool isValid(std::optional<std::string_view> token) const EXCLUDES(lock_);

    // The name of the phone holding `token`, when the token is valid (as isValid() decides).
    std::optional<std::string> deviceOf(std::optional<std::string_view> token) const
        EXCLUDES(lock_);

    // Issues a fresh random token for `device`, records the phone and saves the file. An empty
    // name is stored as "Phone". The token is valid at once, even if the save fails.
    //
    // A save holds an advisory lock on a lock file beside paired.txt, reads the file again if
    // another program changed it, applies this store's own additions and removals to what is
    // there, and replaces the file atomically. A file that was unreadable or held lines that
    // could not be read keeps its bytes in paired.txt.bad before it is replaced.
    std::string add(std::string device) EXCLUDES(lock_, handlerLock_);

    // Forgets every phone on file (also those another program paired) and saves the file.
    // False when the save failed: the phones are forgotten for this run only (the change stays
    // pending for the next save).
    bool forgetAll() EXCLUDES(lock_, handlerLock_);

    // Forgets the one phone holding `token` (on file, also when another program paired it) and
    // saves the file like add(). False, and nothing saved, when no phone holds it; false too when
    // the save failed (as forgetAll()).
    bool forget(const std::string& token) EXCLUDES(lock_, handlerLock_);

    // Gives the one phone holding `token` the name `newName` (tabs and line feeds turned into
    // spaces, empty stored as "Phone") and saves the file like add(), so the new name also
    // reaches what another program paired. False, and nothing saved, when no phone holds it.
    bool rename(const std::string& token, std::string newName) EXCLUDES(lock_, handlerLock_);

    // Called, on the thread that saved, when a save fails after the last one succeeded (or
    // when the first one fails); not again until a save has succeeded. Replaceable any time.
    void setOnSaveFailure(SaveFailureHandler handler) EXCLUDES(handlerLock_);

    // The file text for a list of phones, and the list a file text holds. Exposed for tests.
    static std::string format(const std::vector<Phone>& phones);
    static std::vector<Phone> parse(std::string_view text);
    // The same, counting the non-empty lines that were left out.
    static std::vector<Phone> parseLines(std::string_view text, std::size_t& skipped);

  private:
    // One change this store made that the file may not hold yet.
    struct Change {
        std::optional<Phone> added;  // a phone paired here
        bool forgetEverything = false;
        std::optional<std::string> forgotten;         // the token of a phone forgotten here
        std::optional<Phone> renamed = std::nullopt;  // a token with the name it got here
    };
    // What the file held when last read or written, to tell whether someone else changed it.
    struct Stamp {
        bool exists = false;
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = 0, modifiedNanos = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Reading {
        Stamp stamp;
        std::vector<Phone> phones;
        bool damaged = false;  // unreadable, or lines were skipped
    };

    static Stamp stampOf(const std::filesystem::path& file);
    static Stamp stampFrom(const struct stat& info);
    static Reading read(const std::filesystem::path& file);
    static std::vector<Phone> applied(std::vector<Phone> phones,
                                      const std::vector<Change>& changes);

    // Reads the file again when it changed since last seen and `recheck_` has passed.
    void refresh() const EXCLUDES(lock_);
    // Brings the file and this store in line: see add(). Saves are serialised by the lock
    // file, across threads and programs alike.
    // True when the file now holds every change made here.
    bool save() EXCLUDES(lock_, handlerLock_);
    void report(std::optional<int> error) EXCLUDES(handlerLock_);

    const std::filesystem::path directory_;
    const std::filesystem::path file_;
    const std::chrono::milliseconds recheck_;

    mutable Mutex lock_;
    mutable Stamp seen_ GUARDED_BY(lock_);
    mutable std::vector<Phone> onDisk_ GUARDED_BY(lock_);  // the file's list as of seen_
    mutable bool damaged_ GUARDED_BY(lock_) = false;       // ... and whether lines were lost
    mutable std::vector<Phone> phones_ GUARDED_BY(lock_);  // onDisk_ with pending_ applied
    std::vector<Change> pending_ GUARDED_BY(lock_);
    mutable std::chrono::steady_clock::time_point nextCheck_ GUARDED_BY(lock_);

    Mutex handlerLock_;
    std::shared_ptr<const SaveFailureHandler> onSaveFailure_ GUARDED_BY(handlerLock_);
    bool failing_ GUARDED_BY(handlerLock_) = false;
};

}  // namespace transfercore
