#include "../support/ForkProbe.h"

#include <libtvo/localization/FairMutex.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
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

// One thread that Parking holds or may hold.
struct ParkingSlot {
  std::atomic<pid_t> thread{0};
  std::atomic<int> state{0};
};
std::array<ParkingSlot, 8> parkingSlots;

// Holds threads in a signal handler. A thread that gets the signal while it
// waits on a condition variable stays inside that wait, and a wake-up sent to
// it meanwhile stays unseen, until the test releases it.
class Parking {
 public:
  Parking() {
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(kSignal, &action, &previous_);
  }
  ~Parking() { ::sigaction(kSignal, &previous_, nullptr); }
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;

  // Returns once the thread sits in the handler.
  void park(pid_t thread, pthread_t handle) {
    Slot& slot = slotOf(thread);
    slot.state.store(kAsked);
    ::pthread_kill(handle, kSignal);
    while (slot.state.load() != kParked) {
      std::this_thread::yield();
    }
  }
  // Returns once the thread has left the handler.
  void release(pid_t thread) {
    Slot& slot = slotOf(thread);
    slot.state.store(kReleased);
    while (slot.state.load() != kLeft) {
      std::this_thread::yield();
    }
    slot.state.store(kFree);
    slot.thread.store(0);
  }

 private:
  static constexpr int kSignal = SIGUSR1;
  enum State : int { kFree, kAsked, kParked, kReleased, kLeft };
  using Slot = ParkingSlot;

  static Slot& slotOf(pid_t thread) {
    for (Slot& slot : parkingSlots) {
      if (slot.thread.load() == thread) {
        return slot;
      }
    }
    for (Slot& slot : parkingSlots) {
      pid_t expected = 0;
      if (slot.thread.compare_exchange_strong(expected, thread)) {
        return slot;
      }
    }
    std::abort();  // more threads than slots
  }

  static void onSignal(int) {
    const int savedErrno = errno;
    const pid_t self = tarvio::testing::currentThreadId();
    for (Slot& slot : parkingSlots) {
      if (slot.thread.load() == self && slot.state.load() == kAsked) {
        slot.state.store(kParked);
        while (slot.state.load() != kReleased) {
          const timespec pause{0, 50'000};
          ::nanosleep(&pause, nullptr);
        }
        slot.state.store(kLeft);
      }
    }
    errno = savedErrno;
  }

  struct sigaction previous_ {};
};

// A thread of the test that queues for the lock and lets go of it once served.
struct Queued {
  std::atomic<pid_t> id{0};
  std::thread thread;
};

// Several threads wait for the lock at the fork. Each was woken when the
// forking thread's turn came, but is parked in a signal handler before it saw
// that, so at the fork all of them are still waiting on the lock's condition
// variable. In the child they never come: destroying a condition variable
// waits for its waiters, so the child's lock must have a fresh one. The child
// takes the lock and destroys it.
TEST(FairMutexForkTest, ForkedChildTakesAndDestroysTheLockThatSeveralThreadsWaitedFor) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer holds signals back while a thread waits";
#endif
  constexpr int kWaiters = 4;
  std::optional<FairMutex> fair(std::in_place);
  Parking parking;
  int childStarted[2];
  ASSERT_EQ(::pipe(childStarted), 0);
  std::array<Queued, kWaiters> waiters;
  const auto hold = [&](const std::function<void()>& whileHeld) {
    fair->lock();
    whileHeld();  // returns once the forking thread waits for its turn, next after this one
    for (Queued& waiter : waiters) {
      waiter.thread = std::thread([&] {
        waiter.id.store(currentThreadId());
        const std::lock_guard queued(*fair);
      });
      awaitSleeping(waiter.id);
      parking.park(waiter.id.load(), waiter.thread.native_handle());
    }
    fair->unlock();  // the forking thread's turn: it forks
    pollfd started{childStarted[0], POLLIN, 0};
    ::poll(&started, 1, 10'000);
    // Every waiter leaves the handler before any is joined. The parent's fork
    // handler hands on the turn with a broadcast, which may wait until the
    // parked waiters leave their wait, and a waiter joined first would wait
    // for that turn itself.
    for (Queued& waiter : waiters) {
      parking.release(waiter.id.load());
    }
    for (Queued& waiter : waiters) {
      waiter.thread.join();
    }
  };
  const auto child = [&] {
    (void)::write(childStarted[1], "x", 1);
    for (int round = 0; round < 3; ++round) {
      const std::lock_guard again(*fair);
    }
    fair.reset();
    return 0;
  };
  EXPECT_EQ(tarvio::testing::forkWhileHeld(hold, child), 0);
  const std::lock_guard afterwards(*fair);
  ::close(childStarted[0]);
  ::close(childStarted[1]);
}

}  // namespace
}  // namespace libtvo::localization
