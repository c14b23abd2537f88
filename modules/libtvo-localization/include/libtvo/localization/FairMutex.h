#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace libtvo::localization {

// A mutex handed over in the order it was asked for (a ticket lock). The
// service's tick thread takes its lock again right after releasing it; with a
// plain mutex a caller woken by that release almost never gets there first, so
// ticks that outlast their period could keep getPose and observe waiting for
// minutes. Here such a caller waits for the tick that holds the lock, at most.
class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    turnChanged_.wait(guard, [&] { return nowServing_ == ticket; });
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++nowServing_;
    }
    turnChanged_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turnChanged_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t nowServing_ = 0;
};

}  // namespace libtvo::localization
