#include "net/HeadAdmission.hpp"

#include "platform/DescriptorLimit.hpp"

#include <algorithm>

namespace transfercore {

namespace {

std::size_t limitFor(const HeadAdmission::Options& options) {
    if (options.limit != 0) return options.limit;
    // A quarter of the descriptors stays for the workers' own (files, folders being read) and
    // the process's fixed ones, so that pending heads give way before accepting runs out of
    // descriptors; running out anyway is handled as EMFILE.
    const std::size_t limit = sys::descriptorLimit();
    return std::max<std::size_t>(1, limit - limit / 4);
}

}  // namespace

HeadAdmission::HeadAdmission(const Options& options)
    : options_(options), limit_(limitFor(options)) {}

HeadAdmission::Verdict HeadAdmission::forPeer(std::size_t peerHeads, Clock::time_point peerOldest,
                                              Clock::time_point deadline,
                                              Clock::time_point now) const {
    if (peerHeads < options_.perPeer) return Verdict::admit;
    const Clock::time_point firstAccepted = std::min(peerOldest, deadline) - options_.headDeadline;
    if (peerHeads < burstBound * options_.perPeer && now - firstAccepted < options_.grace) {
        return Verdict::admit;
    }
    return peerOldest > deadline ? Verdict::refuseNew : Verdict::closeOldest;
}

HeadAdmission::Verdict HeadAdmission::forCount(std::size_t heads, std::size_t draining,
                                               std::optional<Clock::time_point> oldestHead,
                                               Clock::time_point deadline) const {
    if (heads + draining < limit_) return Verdict::admit;
    // A draining connection always goes first: its answer is out.
    if (draining == 0 && oldestHead && *oldestHead > deadline) return Verdict::refuseNew;
    return Verdict::closeOldest;
}

HeadAdmission::Verdict HeadAdmission::forBytes(std::size_t held, std::size_t adding,
                                               std::optional<Clock::time_point> oldestHead,
                                               Clock::time_point deadline) const {
    if (!oldestHead || held + adding <= options_.bytes) return Verdict::admit;
    return *oldestHead > deadline ? Verdict::refuseNew : Verdict::closeOldest;
}

}  // namespace transfercore
