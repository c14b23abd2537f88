#include "../support/ForkProbe.h"

#include <libtvo/localization/FairMutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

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

}  // namespace
}  // namespace libtvo::localization
