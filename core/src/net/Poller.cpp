/*
 * Turns the readiness of descriptors into the tags they were added with, through one of two
 * implementations picked in create(). The epoll one leaves the watched set in the kernel and keeps
 * just a result buffer; the poll() one keeps the set itself. Both are level-triggered, so input
 * left unread, or an event beyond `capacity`, is reported again by a later wait().
 */
#include "net/Poller.hpp"

#include "config.h"
#include "transfercore/UniqueFd.hpp"

#include <poll.h>

#if PELLORIN_HAVE_EPOLL
#include <sys/epoll.h>
#endif

#include <cerrno>
#include <unordered_map>
#include <vector>

namespace transfercore {

namespace {

#if PELLORIN_HAVE_EPOLL
class EpollPoller final : public Poller {
  public:
    explicit EpollPoller(UniqueFd epoll) : epoll_(std::move(epoll)) {}

    bool add(int fd, void* tag, bool output) override {
        epoll_event event{};
        // Not EPOLLRDHUP with output: a phone that closed its side after the request is still
        // reading, and the event would stay on.
        event.events = output ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
        event.data.ptr = tag;
        return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
    }

    void remove(int fd) override { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

    int wait(Event* events, int capacity, int timeoutMs) override {
        // The kernel writes up to `capacity` entries straight into this buffer, so it must be that
        // large before the call.
        if (static_cast<int>(ready_.size()) < capacity) ready_.resize(capacity);
        const int n = ::epoll_wait(epoll_.get(), ready_.data(), capacity, timeoutMs);
        for (int i = 0; i < n; ++i) events[i].tag = ready_[i].data.ptr;
        return n > 0 ? n : 0;
    }

  private:
    UniqueFd epoll_;
    std::vector<epoll_event> ready_;
};
#endif

class PollPoller final : public Poller {
  public:
    bool add(int fd, void* tag, bool output) override {
        // Refused as epoll refuses it (EEXIST): a second entry would take over the index and leave
        // the first one impossible to remove.
        if (where_.count(fd) != 0) return false;
        where_[fd] = fds_.size();
        fds_.push_back({fd, static_cast<short>(output ? POLLOUT : POLLIN), 0});
        tags_.push_back(tag);
        return true;
    }

    void remove(int fd) override {
        const auto found = where_.find(fd);
        if (found == where_.end()) return;
        const std::size_t at = found->second;
        where_.erase(found);
        // The last entry fills the gap: with 5, 7, 9 watched, removing 5 puts 9 in slot 0. When
        // the last itself goes, this step would put its erased index back.
        if (at + 1 != fds_.size()) {
            fds_[at] = fds_.back();
            tags_[at] = tags_.back();
            where_[fds_[at].fd] = at;
        }
        fds_.pop_back();
        tags_.pop_back();
    }

    int wait(Event* events, int capacity, int timeoutMs) override {
        const int ready = ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), timeoutMs);
        int n = 0;
        // After a failed poll() `revents` may be left from the call before, hence the test of
        // `ready`.
        for (std::size_t i = 0; ready > 0 && i < fds_.size() && n < capacity; ++i) {
            if (fds_[i].revents != 0) events[n++].tag = tags_[i];
        }
        return n;
    }

  private:
    // Slot i here and in `tags_` describes one descriptor, and `where_` maps it to i.
    std::vector<pollfd> fds_;
    std::vector<void*> tags_;
    std::unordered_map<int, std::size_t> where_;
};

}  // namespace

std::unique_ptr<Poller> Poller::create(bool usePoll) {
#if PELLORIN_HAVE_EPOLL
    if (!usePoll) {
        UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll) return nullptr;
        return std::make_unique<EpollPoller>(std::move(epoll));
    }
#else
    (void)usePoll;
#endif
    return std::make_unique<PollPoller>();
}

}  // namespace transfercore
