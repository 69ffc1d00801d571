// Internal to TransferCore. The pacing of progress reports: one transfer reports when it starts,
// when it ends, and in between only once a progress interval has passed since its last report.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace transfercore::progress {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Progress of one transfer is reported no more often than this, but for its start and end.
inline constexpr std::chrono::milliseconds interval{250};

class Meter {
  public:
    // `lastReport`: when this transfer last reported before (an upload's earlier piece), if ever.
    Meter(Clock clock, std::chrono::milliseconds interval,
          std::optional<std::chrono::steady_clock::time_point> lastReport = std::nullopt)
        : clock_(std::move(clock)), interval_(interval), last_(lastReport) {}

    std::chrono::steady_clock::time_point now() const {
        return clock_ ? clock_() : std::chrono::steady_clock::now();
    }

    // True when a report may be made now; it is then counted as made.
    bool due() {
        const auto at = now();
        if (last_ && at - *last_ < interval_) return false;
        last_ = at;
        return true;
    }

    // A report made regardless (a start or an end).
    void reported() { last_ = now(); }

    std::optional<std::chrono::steady_clock::time_point> lastReport() const { return last_; }

  private:
    Clock clock_;
    std::chrono::milliseconds interval_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace transfercore::progress
