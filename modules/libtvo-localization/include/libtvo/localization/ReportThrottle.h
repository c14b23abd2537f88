#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace libtvo::localization {

// Lets a repeated report through at most once per interval and counts the
// reports held back in between, so a failure that recurs on every tick fills
// no log. The caller passes the time, so tests can step it.
class ReportThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReportThrottle(Clock::duration interval) : interval_(interval) {}

  // Empty when a report at `now` is held back; otherwise the number held back
  // since the previous report (the first report is always due).
  std::optional<std::uint64_t> due(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) {
      ++heldBack_;
      return std::nullopt;
    }
    last_ = now;
    return std::exchange(heldBack_, 0);
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t heldBack_ = 0;
};

}  // namespace libtvo::localization
