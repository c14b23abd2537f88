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
//
// The forking thread holds every live FairMutex across fork() (fork handlers,
// in FairMutex.cpp), so a forked child never finds one held, or owed to a
// waiter, by a parent's thread that it lacks.
class FairMutex {
 public:
  FairMutex();
  ~FairMutex();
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
  static const int forkHandlersRegistered_;
  static void holdAllForFork();
  static void releaseAllInParent();
  static void releaseAllInChild();
  void holdForFork();
  void releaseInParent();
  void releaseInChild();

  std::mutex mutex_;
  std::condition_variable turnChanged_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t nowServing_ = 0;
};

}  // namespace libtvo::localization
