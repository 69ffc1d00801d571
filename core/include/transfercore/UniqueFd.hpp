// Public. A move-only owner of one file descriptor: whoever holds it closes it, on every path.
#pragma once

#include <unistd.h>

#include <utility>

namespace transfercore {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing; the descriptor becomes the caller's.
    int release() { return std::exchange(fd_, -1); }

    // Closes the held descriptor (if any) and takes `fd` instead. A close that fails with
    // EINTR is not retried: on Linux and macOS the descriptor is gone either way.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace transfercore
