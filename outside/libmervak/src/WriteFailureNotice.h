#pragma once
// A sink that cannot write (a full disk under the run log, standard error on a
// closed pipe) drops the line and says so on standard error, without flooding
// it: once when its writes start failing, and again only after writes have
// succeeded in between, never twice within a minute. A failure that falls
// within that minute is told at its first write after the minute, should it
// still last.

#include <chrono>
#include <optional>
#include <string_view>

namespace logging::detail {

class WriteFailureNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLeastInterval = std::chrono::minutes(1);

  // A write failed at `now`: whether to tell.
  bool failed(Clock::time_point now) noexcept {
    if (told_ || (lastTold_ && now - *lastTold_ < kLeastInterval)) {
      return false;
    }
    told_ = true;
    lastTold_ = now;
    return true;
  }

  // A write succeeded: the next failure is a new one.
  void succeeded() noexcept { told_ = false; }

 private:
  bool told_ = false;  // the failure going on now was told
  std::optional<Clock::time_point> lastTold_;
};

// Writes `text` to standard error with write(2), outside stdio and the console
// sink, whose lock the caller may hold. Nothing is reported when it fails.
void tellOnStandardError(std::string_view text) noexcept;

}  // namespace logging::detail
