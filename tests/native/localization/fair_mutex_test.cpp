#include "../support/ForkProbe.h"

#include <libtvo/localization/FairMutex.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace libtvo::localization {
namespace {

using tarvio::testing::currentThreadId;
using tarvio::testing::threadSleeps;

void awaitSleeping(const std::atomic<pid_t>& thread) {
  while (thread.load() == 0 || !threadSleeps(thread.load())) {
    std::this_thread::yield();
  }
}

// How the lock is busy when the fork comes.
enum class Contention {
  kHeld,                   // another thread holds it
  kHeldWithWaiterBehind,   // and a third thread queues behind the forking thread
};

class FairMutexFork : public ::testing::TestWithParam<Contention> {
 protected:
  FairMutex fair;
};

// The child has only the forking thread: it finds the lock free, and no ticket
// of a thread it lacks stands before its own.
TEST_P(FairMutexFork, ForkedChildTakesTheLockAgain) {
  std::thread waiter;
  const auto hold = [&](const std::function<void()>& whileHeld) {
    const std::lock_guard held(fair);
    whileHeld();  // returns once the forking thread waits for its turn
    if (GetParam() == Contention::kHeldWithWaiterBehind) {
      std::atomic<pid_t> waiting{0};
      waiter = std::thread([&] {
        waiting.store(currentThreadId());
        const std::lock_guard queued(fair);
      });
      awaitSleeping(waiting);
    }
  };
  const auto child = [&] {
    for (int round = 0; round < 3; ++round) {
      const std::lock_guard again(fair);
    }
    return 0;
  };
  EXPECT_EQ(tarvio::testing::forkWhileHeld(hold, child), 0);
  if (waiter.joinable()) {
    waiter.join();
  }
  const std::lock_guard afterwards(fair);  // the parent's lock is free again
}

INSTANTIATE_TEST_SUITE_P(Contentions, FairMutexFork,
                         ::testing::Values(Contention::kHeld, Contention::kHeldWithWaiterBehind));

// Each unlock must wake every waiter: only the one whose turn it is goes on, so
// a single wake-up that lands on another leaves the lock unserved for good.
// Run in a child, so that such a hang fails the test instead of the suite.
TEST(FairMutexTest, ServesEveryWaiterWhenSeveralWaitAtOnce) {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(30);
    constexpr int kWaiters = 6;
    constexpr int kRounds = 1000;
    FairMutex mutex;
    int entries = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<int> arrived{0};
      std::vector<std::thread> waiters;
      mutex.lock();
      for (int t = 0; t < kWaiters; ++t) {
        waiters.emplace_back([&] {
          arrived.fetch_add(1);
          std::lock_guard lock(mutex);
          ++entries;
        });
      }
      while (arrived.load() < kWaiters) {
        std::this_thread::yield();
      }
      // Not needed for the outcome: it only lets the waiters reach their wait,
      // so that the unlock below finds several of them waiting at once.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      mutex.unlock();
      for (std::thread& waiter : waiters) {
        waiter.join();
      }
    }
    ::_exit(entries == kRounds * kWaiters ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace libtvo::localization
