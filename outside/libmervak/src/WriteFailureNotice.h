#pragma once
// A sink that cannot write (a full disk under the run log, standard error on a
// closed pipe) drops the line and says so on standard error, without flooding
// it: once when its writes start failing, and again only after writes have
// succeeded in between, never twice within a minute (for the run log: in the
// whole process, whichever sink told the last). A failure that falls within
// that minute is told at its first write after the minute, should it still
// last.

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace logging::detail {

// When a failure of one target was last told, shared by the notices of every
// sink that writes to it: each start of logging opens the run log anew, and its
// reports still come at most once a minute. Sinks with locks of their own share
// it, so it takes none. A test brings its own clock.
class ReportRecord {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)() noexcept;

  explicit ReportRecord(Now now = &Clock::now) : now_(now) {}

  Clock::time_point now() const noexcept { return now_(); }

  // Whether a report may be told at `now`, none having been told within
  // `interval` before it; if so, it counts as told at `now`.
  bool claim(Clock::time_point now, Clock::duration interval) noexcept {
    const Clock::rep at = now.time_since_epoch().count();
    Clock::rep last = lastTold_.load();
    do {
      if (last != kNever && at - last < interval.count()) {
        return false;
      }
    } while (!lastTold_.compare_exchange_weak(last, at));
    return true;
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();

  Now now_;
  std::atomic<Clock::rep> lastTold_{kNever};
};

class WriteFailureNotice {
 public:
  using Clock = ReportRecord::Clock;
  static constexpr Clock::duration kLeastInterval = std::chrono::minutes(1);

  // What the report names: the target that cannot be written ("the run log
  // <path>", "to standard error") and the lines it drops ("its lines"); and the
  // record of the target's reports, shared with the other sinks that write to
  // it (a record of its own by default).
  explicit WriteFailureNotice(std::string target = {}, std::string lines = {},
                              std::shared_ptr<ReportRecord> reports = std::make_shared<ReportRecord>())
      : target_(std::move(target)), lines_(std::move(lines)), reports_(std::move(reports)) {}

  // A write failed with `error`: tells so on standard error with one write(2),
  // outside stdio and the console sink, whose lock the caller may hold, unless
  // failed(now) says not to.
  void failed(int error) noexcept;

  // A write failed at `now`: whether to tell.
  bool failed(Clock::time_point now) noexcept {
    if (told_ || !reports_->claim(now, kLeastInterval)) {
      return false;
    }
    told_ = true;
    return true;
  }

  // A write succeeded: the next failure is a new one.
  void succeeded() noexcept { told_ = false; }

 private:
  std::string target_;
  std::string lines_;
  std::shared_ptr<ReportRecord> reports_;
  bool told_ = false;  // the failure going on now was told
};

}  // namespace logging::detail
