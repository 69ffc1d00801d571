// Public. The phones that paired with this computer, each with the token it must present, kept
// in "paired.txt" inside a per-user state directory. One store serves every server a front end
// starts; all members are safe to call from any thread.
#pragma once

#include "transfercore/ThreadAnnotations.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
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

    // The per-user state directory: $XDG_DATA_HOME/Pellorin, else ~/.local/share/Pellorin
    // (on macOS ~/Library/Application Support/Pellorin). Computed on each call; nothing is
    // created.
    static std::filesystem::path defaultDirectory();

    // Loads `directory`/paired.txt if it can be read; creates nothing. Malformed lines are
    // skipped one by one; an unreadable file loads as an empty list.
    explicit TokenStore(std::filesystem::path directory);

    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& file() const { return file_; }

    // A copy of the paired phones, in list order.
    std::vector<Phone> all() const EXCLUDES(lock_);

    // True exactly when `token` is 64 characters long and equal to a stored token. The
    // comparison takes the same time whichever token, or none, matches.
    bool isValid(std::optional<std::string_view> token) const EXCLUDES(lock_);

    // Issues a fresh random token for `device`, records the phone and saves the file. An empty
    // name is stored as "Phone". The token is valid at once, even if the save fails.
    std::string add(std::string device) EXCLUDES(lock_);

    // Forgets every phone and saves an empty file.
    void forgetAll() EXCLUDES(lock_);

    // The file text for a list of phones, and the list a file text holds. Exposed for tests.
    static std::string format(const std::vector<Phone>& phones);
    static std::vector<Phone> parse(std::string_view text);

  private:
    void load() NO_THREAD_SAFETY_ANALYSIS;
    // Writes the current list. Concurrent saves may write in parallel, but a snapshot only
    // replaces the file if no newer snapshot has replaced it already.
    void save() EXCLUDES(lock_, saveLock_);

    const std::filesystem::path directory_;
    const std::filesystem::path file_;

    mutable Mutex lock_;
    std::vector<Phone> phones_ GUARDED_BY(lock_);
    std::uint64_t version_ GUARDED_BY(lock_) = 0;  // bumped by every change

    Mutex saveLock_;
    std::uint64_t savedVersion_ GUARDED_BY(saveLock_) = 0;  // the snapshot now in the file
};

}  // namespace transfercore
