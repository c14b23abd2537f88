#pragma once
// Counts the pose reads of a test odometry source and, while gated, lets the
// reads of other threads (a Localization's tick thread) through one at a time,
// so a test decides exactly when each tick happens. Reads from the thread that
// closed the gate (the test's own observe calls) always pass.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace libtvo::localization::testing {

class ReadGate {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout kTimeout{10000};

  // Runs `read` under the gate's lock (so it is atomic with change()) and counts
  // it when it ends, also when it throws.
  template <class Read>
  auto pass(Read&& read) {
    std::unique_lock lock(mutex_);
    if (gated_ && std::this_thread::get_id() != freeThread_) {
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ || !gated_; });
      --waiting_;
      released_ = false;
      changed_.notify_all();
    }
    struct CountOnExit {
      ReadGate& gate;
      ~CountOnExit() {
        ++gate.reads_;
        gate.changed_.notify_all();
      }
    } count{*this};
    return read();
  }

  // Changes what the next reads return, atomically with them.
  template <class Change>
  void change(Change&& apply) {
    std::lock_guard lock(mutex_);
    apply();
  }

  void setGated(bool gated) {
    std::lock_guard lock(mutex_);
    gated_ = gated;
    freeThread_ = std::this_thread::get_id();
    changed_.notify_all();
  }
  // Lets one waiting read through and waits until it has left the gate.
  bool release(Timeout timeout = kTimeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return waiting_ > 0 && !released_; })) {
      return false;
    }
    released_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, timeout, [&] { return !released_; });
  }
  // A read waits at the gate: the tick before it has finished.
  bool awaitWaitingReader(Timeout timeout = kTimeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
  }

  std::uint64_t reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Waits until `count` more reads have ended.
  bool awaitReads(std::uint64_t count, Timeout timeout = kTimeout) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = reads_ + count;
    return changed_.wait_for(lock, timeout, [&] { return reads_ >= target; });
  }
  // Waits until `total` reads have ended since the gate was made.
  bool awaitReadCount(std::uint64_t total, Timeout timeout = kTimeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reads_ >= total; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t reads_ = 0;
  bool gated_ = false;
  bool released_ = false;
  int waiting_ = 0;
  std::thread::id freeThread_;
};

}  // namespace libtvo::localization::testing
