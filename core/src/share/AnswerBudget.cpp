/*
 * Limits the memory that answers hold at once, for the whole process, per phone and per address. A
 * Charge joins the share of its phone and of its address, grow() claims bytes against all three
 * limits, shrink() returns them, and the destructor returns the rest. The budget's lock_ guards
 * every counter, those inside a Charge included.
 */
#include "share/AnswerBudget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace transfercore::share {

AnswerBudget::Sizes AnswerBudget::machineSizes() {
    std::size_t memory = std::size_t(1) << 33;  // 8 GiB where the system does not say
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) {
        memory = static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
    }
    // Under an address-space limit the threads' stacks and the allocator's reserves take much
    // of it; answers get an eighth of what is left to the process.
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        memory = std::min(memory, static_cast<std::size_t>(space.rlim_cur));
    }
    // With 4 GiB the process gets 512 MiB and each phone or address 128 MiB; from 8 GiB up the
    // process stays at 1 GiB.
    const std::size_t process = std::min(memory / 8, std::size_t(1) << 30);
    return {process, process / 4, process / 4};
}

namespace {

// Call with the budget's lock held. The pointer stays valid while other keys come and go, since
// std::map does not move its entries, and the count keeps this one from being erased.
Share* join(std::map<std::string, Share>& shares, const std::string& key) {
    Share& share = shares[key];
    ++share.charges;
    return &share;
}

void leave(std::map<std::string, Share>& shares, const std::string& key) {
    const auto found = shares.find(key);
    if (found != shares.end() && --found->second.charges == 0) shares.erase(found);
}

}  // namespace

AnswerBudget::Charge::Charge(AnswerBudget& budget, const std::string& phone,
                             const std::string& address)
    : budget_(budget),
      phone_([&] {
          MutexLock hold(budget.lock_);
          return join(budget.phones_, phone);
      }()),
      address_([&] {
          MutexLock hold(budget.lock_);
          return join(budget.addresses_, address);
      }()),
      phoneKey_(phone),
      addressKey_(address) {}

AnswerBudget::Charge::~Charge() {
    // The bytes go back first: leave() may erase the shares that shrink() writes to. Both calls
    // here take the lock themselves, so they precede the one below.
    shrink(held());
    MutexLock hold(budget_.lock_);
    leave(budget_.phones_, phoneKey_);
    leave(budget_.addresses_, addressKey_);
}

bool AnswerBudget::Charge::grow(std::size_t bytes) {
    AnswerBudget& budget = budget_;
    MutexLock hold(budget.lock_);
    // A refusal is final for this charge, even if memory is freed later.
    if (refused_) return false;
    // The last eighth of the process's budget is kept for small answers, so that phones whose
    // big answers fill the rest leave the others' small listings answered.
    const bool small = held_ + bytes <= smallAnswer;
    const std::size_t process =
        small ? budget.sizes_.process : budget.sizes_.process - budget.sizes_.process / 8;
    // All three limits are tested before any counter moves, so a refusal leaves the totals as they
    // were.
    if (budget.held_ + bytes > process ||
        phone_->held + bytes > budget.sizes_.perPhone ||
        address_->held + bytes > budget.sizes_.perAddress) {
        refused_ = true;
        return false;
    }
    budget.held_ += bytes;
    phone_->held += bytes;
    address_->held += bytes;
    held_ += bytes;
    most_ = std::max(most_, held_);
    return true;
}

void AnswerBudget::Charge::shrink(std::size_t bytes) {
    AnswerBudget& budget = budget_;
    MutexLock hold(budget.lock_);
    // Returning more than is held would wrap the unsigned counters.
    bytes = std::min(bytes, held_);
    held_ -= bytes;
    budget.held_ -= bytes;
    phone_->held -= bytes;
    address_->held -= bytes;
}

std::size_t AnswerBudget::Charge::held() const {
    MutexLock hold(budget_.lock_);
    return held_;
}

std::size_t AnswerBudget::Charge::most() const {
    MutexLock hold(budget_.lock_);
    return most_;
}

bool AnswerBudget::Charge::refused() const {
    MutexLock hold(budget_.lock_);
    return refused_;
}

// Bytes already held stay charged; under smaller sizes, growth is refused while the totals are too
// high.
void AnswerBudget::resize(Sizes sizes) {
    MutexLock hold(lock_);
    sizes_ = sizes;
}

std::size_t AnswerBudget::held() const {
    MutexLock hold(lock_);
    return held_;
}

}  // namespace transfercore::share
