// Internal to TransferCore. The memory that answers in flight (listings, trees) hold, bounded
// for the process and shared out per phone and per address, so that phones which ask and never
// read hold at most their share and the others are still answered.
#pragma once

#include "transfercore/ThreadAnnotations.hpp"

#include <cstddef>
#include <map>
#include <string>

namespace transfercore::share {

struct Share {
    std::size_t held = 0;
    std::size_t charges = 0;
};

class AnswerBudget {
  public:
    struct Sizes {
        std::size_t process = 0;
        std::size_t perPhone = 0;    // one token, from any address
        std::size_t perAddress = 0;  // one address, with any token
    };
    // An eighth of the machine's memory (of the address space the process may have, if that is
    // less), at most 1 GiB, and a quarter of it for one phone and for one address: it takes
    // four phones at four addresses to fill the budget, and one leaves three quarters to others.
    static Sizes machineSizes();

    // An answer that holds no more than this at once (a listing of a few thousand entries) may
    // use the part of the process's budget that big ones leave.
    static constexpr std::size_t smallAnswer = std::size_t(1) << 20;

    explicit AnswerBudget(Sizes sizes) : sizes_(sizes) {}
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    // The part of the budget one answer holds: it grows as the answer is made, shrinks as it is
    // sent, and whatever is left is given back when it is destroyed. Safe from several threads
    // (the helpers of one listing).
    class Charge {
      public:
        Charge(AnswerBudget& budget, const std::string& phone, const std::string& address);
        ~Charge();
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;

        // Takes `bytes` more; false (taking nothing) when that would pass the process budget
        // or a share. Once refused, every later grow is refused too: the answer is to give up.
        bool grow(std::size_t bytes);
        void shrink(std::size_t bytes);
        std::size_t held() const;
        // The most it held at once.
        std::size_t most() const;
        bool refused() const;
        // Whose answer this is: the phone, or the address where no token came.
        const std::string& who() const { return phoneKey_.empty() ? addressKey_ : phoneKey_; }

      private:
        friend class AnswerBudget;
        AnswerBudget& budget_;
        // What the phone's and the address's answers hold; kept while any charge refers to them.
        Share* const phone_;
        Share* const address_;
        const std::string phoneKey_;
        const std::string addressKey_;
        std::size_t held_ = 0;  // guarded by budget_.lock_
        std::size_t most_ = 0;  // guarded by budget_.lock_
        bool refused_ = false;  // guarded by budget_.lock_
    };

    // What all answers hold now.
    std::size_t held() const;
    void resize(Sizes sizes);

  private:
    mutable Mutex lock_;
    Sizes sizes_ GUARDED_BY(lock_);
    std::size_t held_ GUARDED_BY(lock_) = 0;
    // Only those with answers in flight; a node's address does not change while it is there.
    std::map<std::string, Share> phones_ GUARDED_BY(lock_);
    std::map<std::string, Share> addresses_ GUARDED_BY(lock_);
};

// What a string holds beyond itself (nothing while it is short enough to live inside).
inline std::size_t heapBytes(const std::string& text) {
    return text.capacity() + 1 > sizeof(std::string) ? text.capacity() + 1 : 0;
}

}  // namespace transfercore::share
