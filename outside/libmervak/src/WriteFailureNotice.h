#pragma once
// A sink that cannot write (a full disk under the run log, standard error on a
// closed pipe) drops the line and says so on standard error, without flooding
// it: once when its writes start failing, and again only after writes have
// succeeded in between, never twice within a minute. A failure that falls
// within that minute is told at its first write after the minute, should it
// still last.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace logging::detail {

class WriteFailureNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLeastInterval = std::chrono::minutes(1);

  // What the report names: the target that cannot be written ("the run log
  // <path>", "to standard error") and the lines it drops ("its lines").
  explicit WriteFailureNotice(std::string target = {}, std::string lines = {})
      : target_(std::move(target)), lines_(std::move(lines)) {}

  // A write failed with `error`: tells so on standard error with one write(2),
  // outside stdio and the console sink, whose lock the caller may hold, unless
  // failed(now) says not to.
  void failed(int error) noexcept;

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
  std::string target_;
  std::string lines_;
  bool told_ = false;  // the failure going on now was told
  std::optional<Clock::time_point> lastTold_;
};

}  // namespace logging::detail
