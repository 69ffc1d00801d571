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
    const std::size_t process = std::min(memory / 8, std::size_t(1) << 30);
    return {process, process / 4, process / 4};
}

bool AnswerBudget::Charge::grow(std::size_t bytes) {
    AnswerBudget& budget = budget_;
    MutexLock hold(budget.lock_);
    if (refused_) return false;
    std::size_t& phone = budget.phones_[phone_];
    std::size_t& address = budget.addresses_[address_];
    if (budget.held_ + bytes > budget.sizes_.process || phone + bytes > budget.sizes_.perPhone ||
        address + bytes > budget.sizes_.perAddress) {
        refused_ = true;
        if (phone == 0) budget.phones_.erase(phone_);
        if (address == 0) budget.addresses_.erase(address_);
        return false;
    }
    budget.held_ += bytes;
    phone += bytes;
    address += bytes;
    held_ += bytes;
    most_ = std::max(most_, held_);
    return true;
}

void AnswerBudget::Charge::shrink(std::size_t bytes) {
    AnswerBudget& budget = budget_;
    MutexLock hold(budget.lock_);
    bytes = std::min(bytes, held_);
    if (bytes == 0) return;
    held_ -= bytes;
    budget.held_ -= bytes;
    const auto giveBack = [bytes](std::map<std::string, std::size_t>& shares,
                                  const std::string& key) {
        const auto found = shares.find(key);
        if (found == shares.end()) return;
        found->second -= std::min(bytes, found->second);
        if (found->second == 0) shares.erase(found);
    };
    giveBack(budget.phones_, phone_);
    giveBack(budget.addresses_, address_);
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

void AnswerBudget::resize(Sizes sizes) {
    MutexLock hold(lock_);
    sizes_ = sizes;
}

std::size_t AnswerBudget::held() const {
    MutexLock hold(lock_);
    return held_;
}

}  // namespace transfercore::share
