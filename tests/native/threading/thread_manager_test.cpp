#include <libtvo/threading/ThreadManager.h>

#include <mervak/logging.h>

#include "../support/AllocationCounter.h"
#include "../support/ForkProbe.h"
#include "../support/PidReuse.h"

#include <gtest/gtest.h>
#include <spdlog/details/console_globals.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using libtvo::threading::DaemonHandle;
using libtvo::threading::ThreadManager;
using libtvo::threading::compat::stop_token;
using namespace std::chrono_literals;

constexpr auto kPatience = 5s;

// Polls a condition for at most kPatience; true when it came true.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void waitForStop(const stop_token& token) {
  while (!token.stop_requested()) {
    std::this_thread::sleep_for(1ms);
  }
}

// Spins until asked to stop; counts its rounds so a test can see it is alive.
struct Worker {
  std::atomic<int> rounds{0};
  std::atomic<bool> finished{false};

  ThreadManager::DaemonFunction body() {
    return [this](stop_token token) {
      while (!token.stop_requested()) {
        rounds.fetch_add(1);
        std::this_thread::sleep_for(1ms);
      }
      finished.store(true);
    };
  }

  bool advances() const {
    const int before = rounds.load();
    return eventually([&] { return rounds.load() != before; });
  }
};

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Sends this process's standard error nowhere while it lives.
class SilencedConsole {
 public:
  SilencedConsole() : saved_(::dup(STDERR_FILENO)) {
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(nowhere, STDERR_FILENO);
    ::close(nowhere);
  }
  ~SilencedConsole() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  SilencedConsole(const SilencedConsole&) = delete;
  SilencedConsole& operator=(const SilencedConsole&) = delete;

 private:
  int saved_;
};

class ThreadManagerTest : public testing::Test {
 protected:
  void SetUp() override { logging::set_global_level(logging::Level::debug); }
  void TearDown() override { logging::clear_filters(); }

  ThreadManager manager;
};

TEST_F(ThreadManagerTest, ScopedDaemonsGetIncreasingIdsAndStopOneByOne) {
  Worker first, second;
  DaemonHandle one = manager.add_daemon("first", first.body());
  DaemonHandle two = manager.add_daemon("second", second.body());
  EXPECT_EQ(one.id(), 1u);
  EXPECT_EQ(two.id(), 2u);
  EXPECT_EQ(manager.daemon_count(), 2u);

  testing::internal::CaptureStderr();
  manager.stop_by_id(1);
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(first.finished.load());
  EXPECT_EQ(manager.daemon_count(), 1u);
  EXPECT_FALSE(second.finished.load());
  EXPECT_TRUE(second.advances());
  EXPECT_NE(log.find("ThreadManager: stopping scoped daemon 'first' (id=1)"), std::string::npos) << log;
}

TEST_F(ThreadManagerTest, DestroyingAnActiveHandleStopsAndJoinsItsDaemon) {
  Worker worker;
  {
    DaemonHandle handle = manager.add_daemon("scoped", worker.body());
    ASSERT_TRUE(handle.active());
    ASSERT_TRUE(worker.advances());
  }
  EXPECT_TRUE(worker.finished.load());
  EXPECT_EQ(manager.daemon_count(), 0u);
}

TEST_F(ThreadManagerTest, MovingIntoAnActiveHandleStopsTheOldDaemon) {
  Worker old, fresh;
  DaemonHandle handle = manager.add_daemon("old", old.body());
  DaemonHandle other = manager.add_daemon("fresh", fresh.body());
  handle = std::move(other);
  EXPECT_TRUE(old.finished.load());
  EXPECT_FALSE(other.active());
  EXPECT_EQ(handle.id(), 2u);
  EXPECT_TRUE(fresh.advances());
  handle.reset();
  EXPECT_TRUE(fresh.finished.load());
  EXPECT_FALSE(handle.active());
}

TEST_F(ThreadManagerTest, StoppingAnUnknownOrAlreadyStoppedIdDoesNothing) {
  Worker worker, other;
  DaemonHandle handle = manager.add_daemon("scoped", worker.body());
  DaemonHandle keep = manager.add_daemon("kept", other.body());
  manager.stop_by_id(handle.id());
  manager.stop_by_id(handle.id());
  manager.stop_by_id(99);
  EXPECT_EQ(manager.daemon_count(), 1u);
  EXPECT_FALSE(other.finished.load());
  handle.reset();  // its daemon is gone already: nothing happens
  EXPECT_EQ(manager.daemon_count(), 1u);
}

TEST_F(ThreadManagerTest, IdZeroStopsTheEarliestPersistentDaemon) {
  Worker early, late;
  manager.add_persistent_daemon("early", early.body());
  manager.add_persistent_daemon("late", late.body());
  manager.stop_by_id(0);
  EXPECT_TRUE(early.finished.load());
  EXPECT_FALSE(late.finished.load());
  EXPECT_EQ(manager.daemon_count(), 1u);
  // "late" is now the earliest; it must stop before its Worker leaves scope.
  manager.stop_by_id(0);
  EXPECT_TRUE(late.finished.load());
}

TEST_F(ThreadManagerTest, ShutdownAsksEveryDaemonBeforeTheFirstJoinAndJoinsInStartOrder) {
  std::atomic<int> stopsSeen{0};
  std::atomic<bool> allSeenBeforeFirstReturn{false};
  // The first daemon only returns once all three have seen their stop, which
  // they can only do if the stop reached them before its join completed.
  auto first = [&](stop_token token) {
    waitForStop(token);
    stopsSeen.fetch_add(1);
    allSeenBeforeFirstReturn.store(eventually([&] { return stopsSeen.load() == 3; }));
  };
  auto other = [&](stop_token token) {
    waitForStop(token);
    stopsSeen.fetch_add(1);
  };
  testing::internal::CaptureStderr();
  manager.add_persistent_daemon("persistent", first);
  DaemonHandle a = manager.add_daemon("alpha", other);
  DaemonHandle b = manager.add_daemon("beta", other);
  manager.shutdown();
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(allSeenBeforeFirstReturn.load());
  EXPECT_EQ(manager.daemon_count(), 0u);
  const auto persistent = log.find("ThreadManager: joining daemon 'persistent' (id=0)");
  const auto alpha = log.find("ThreadManager: joining daemon 'alpha' (id=1)");
  const auto beta = log.find("ThreadManager: joining daemon 'beta' (id=2)");
  ASSERT_NE(persistent, std::string::npos) << log;
  ASSERT_NE(alpha, std::string::npos) << log;
  ASSERT_NE(beta, std::string::npos) << log;
  EXPECT_LT(persistent, alpha);
  EXPECT_LT(alpha, beta);
  EXPECT_NE(log.find("ThreadManager: starting persistent daemon 'persistent'"), std::string::npos) << log;
  EXPECT_NE(log.find("ThreadManager: starting scoped daemon 'alpha' (id=1)"), std::string::npos) << log;
}

TEST_F(ThreadManagerTest, RefusesNewDaemonsAfterShutdown) {
  Worker worker;
  manager.shutdown();
  testing::internal::CaptureStderr();
  DaemonHandle handle = manager.add_daemon("late", worker.body());
  manager.add_persistent_daemon("later", worker.body());
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(handle.active());
  EXPECT_EQ(handle.id(), 0u);
  EXPECT_EQ(manager.daemon_count(), 0u);
  EXPECT_EQ(worker.rounds.load(), 0);
  EXPECT_NE(log.find("ThreadManager: refusing to start daemon 'late' after shutdown"), std::string::npos) << log;
  EXPECT_NE(log.find("ThreadManager: refusing to start persistent daemon 'later' after shutdown"),
            std::string::npos)
      << log;
  handle.reset();  // an empty handle does nothing
}

TEST_F(ThreadManagerTest, SecondShutdownReturnsAtOnce) {
  Worker worker;
  manager.add_persistent_daemon("persistent", worker.body());
  manager.shutdown();
  testing::internal::CaptureStderr();
  manager.shutdown();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "joining daemon"), 0u) << log;
  EXPECT_TRUE(worker.finished.load());
}

TEST_F(ThreadManagerTest, DaemonCallingIntoTheManagerWhileBeingStoppedDoesNotDeadlock) {
  std::atomic<size_t> countSeen{99};
  std::atomic<bool> childActive{false};
  auto body = [&](stop_token token) {
    waitForStop(token);
    // Its stopper is waiting in join at this point.
    countSeen.store(manager.daemon_count());
    DaemonHandle child = manager.add_daemon("child", waitForStop);
    childActive.store(child.active());
  };
  DaemonHandle handle = manager.add_daemon("caller", body);
  auto stopping = std::async(std::launch::async, [&] { handle.reset(); });
  ASSERT_EQ(stopping.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(countSeen.load(), 0u);
  EXPECT_TRUE(childActive.load());
  EXPECT_EQ(manager.daemon_count(), 0u);
}

TEST_F(ThreadManagerTest, DaemonStoppingItselfDoesNotDeadlock) {
  std::atomic<bool> returned{false};
  std::promise<std::uint64_t> idPromise;
  auto idFuture = idPromise.get_future().share();
  DaemonHandle handle = manager.add_daemon("self", [&, idFuture](stop_token) {
    manager.stop_by_id(idFuture.get());
    returned.store(true);
  });
  idPromise.set_value(handle.id());
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_EQ(manager.daemon_count(), 0u);
}

TEST_F(ThreadManagerTest, EmptyDaemonFunctionIsRefused) {
  EXPECT_THROW(manager.add_daemon("empty", {}), std::invalid_argument);
  EXPECT_THROW(manager.add_persistent_daemon("empty", {}), std::invalid_argument);
  EXPECT_EQ(manager.daemon_count(), 0u);
}

// A forked child has none of its parent's daemon threads, and a thread the
// child starts may get the very handle the system gave one of them. A parent's
// daemon is not active in the child, the child's own are, however their
// handles were filled; stopping it there returns at once, takes
// it off the child's list and leaves the child's own daemons running; the
// parent's daemon runs on in the parent.
TEST_F(ThreadManagerTest, AForkedChildLetsGoOfItsParentsDaemonsWithoutJoiningThem) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer refuses new threads in the child of a multi-threaded fork";
#endif
  Worker parentWorker;
  DaemonHandle parents = manager.add_daemon("parent", parentWorker.body());
  ASSERT_TRUE(parentWorker.advances());
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(10);  // a join that hangs ends the child with SIGALRM
    const bool inheritedInactive = !parents.active();
    // A handle that the child assigns a daemon of its own to is active.
    Worker assignedWorker;
    DaemonHandle assigned;
    assigned = manager.add_daemon("assigned", assignedWorker.body());
    const bool assignedActive = assignedWorker.advances() && assigned.active();
    assigned.reset();
    Worker childWorker;
    DaemonHandle own = manager.add_daemon("child", childWorker.body());
    const bool started = childWorker.advances() && own.active();
    parents.reset();
    const bool inheritedEntryGone = manager.daemon_count() == 1;
    const bool runsOn = childWorker.advances();
    own.reset();
    manager.shutdown();
    ::_exit(inheritedInactive && assignedActive && started && inheritedEntryGone && runsOn && childWorker.finished.load()
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(parentWorker.advances());
}

// Pids are reused. A process P starts a daemon, forks C and ends; C's next
// child G gets P's pid. The daemon is still not G's: stopping it there lets go
// of it without a join, so G's own daemon, which may have been handed the very
// thread handle of P's, runs on.
TEST(ThreadManagerPidReuse, AGrandchildWithTheStartersPidLetsGoOfTheDaemonItInherited) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reports the fork handlers' unlocks in the child of a threaded process (the starter)"
                  " as unlocks by another thread";
#endif
  // Members go in reverse order: the daemon stops before its worker and manager.
  struct Started {
    ThreadManager manager;
    Worker worker;
    DaemonHandle handle = manager.add_daemon("starter's", worker.body());
  };
  const int result = tarvio::testing::runInTheOpenersNamesake([]() -> tarvio::testing::NamesakePart {
    auto started = std::make_shared<Started>();
    if (!started->worker.advances()) {
      return {};
    }
    return [started] {
      const bool inactive = !started->handle.active();
      Worker namesakes;
      DaemonHandle own = started->manager.add_daemon("namesake's", namesakes.body());
      if (!namesakes.advances()) {
        return 32;
      }
      started->handle.reset();
      const bool runsOn = started->manager.daemon_count() == 1 && namesakes.advances();
      own.reset();
      return inactive && runsOn && namesakes.finished.load() ? 0 : 31;
    };
  });
  if (result == tarvio::testing::kNoPrivatePidNamespace) {
    GTEST_SKIP() << "no private pid namespace here (unshare: EPERM)";
  }
  EXPECT_EQ(result, 0) << "the grandchild's end: 114 is SIGALRM, a freeze";
}

TEST(StopToken, DefaultTokenNeverReportsAStop) { EXPECT_FALSE(stop_token().stop_requested()); }

// A forked child uses the module's manager (its lock) and the logging core.
int useTheManagerInChild() {
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(nowhere, STDERR_FILENO);
  ThreadManager& manager = ThreadManager::instance();
  manager.stop_by_id(0xffff);  // unknown: it only looks
  return manager.daemon_count() < 1000 ? 0 : 1;
}

// A thread starting a daemon holds the manager's lock while it logs, and waits
// for the console lock that a third thread holds. The fork must take the
// manager's lock before the logging locks, as the manager does, or the parent
// deadlocks; and the child must find the manager's lock free.
TEST(ThreadManagerFork, ForkedChildTakesTheLockThatAStartingDaemonHeldWhileItLogged) {
  logging::set_file_level("thread_manager", logging::Level::debug);
  const auto holdManagerLock = [](const std::function<void()>& whileHeld) {
    std::unique_lock console(spdlog::details::console_mutex::mutex());
    std::atomic<pid_t> starter{0};
    std::thread starting([&] {
      starter.store(tarvio::testing::currentThreadId());
      ThreadManager::instance().add_daemon("forked", waitForStop).reset();
    });
    // Asleep: it waits for the console lock while holding the manager's lock.
    while (starter.load() == 0 || !tarvio::testing::threadSleeps(starter.load())) {
      std::this_thread::yield();
    }
    whileHeld();
    console.unlock();
    starting.join();
  };
  const SilencedConsole silence;
  EXPECT_EQ(tarvio::testing::forkWhileHeld(holdManagerLock, useTheManagerInChild), 0);
  logging::clear_filters();
}

// A thread starting a daemon is held at its first allocation inside the
// manager's lock until the forking thread waits for that lock (or the fork is
// through), so the lock is held at the fork every time. The child must find it
// free.
TEST(ThreadManagerFork, ForkedChildTakesTheLockThatAStartingDaemonHeldAtTheFork) {
  // Both exist before the hold, so that the manager's is the only lock the
  // starting thread holds there (a first use of either would hold its own).
  (void)ThreadManager::instance().daemon_count();
  (void)logging::core();
  const auto startingDaemonHolds = [](const std::function<void()>& whileHeld) {
    tarvio_test::beforeNextAllocationOfThisThread(&whileHeld);
    ThreadManager::instance().add_daemon("forked", waitForStop).reset();
  };
  EXPECT_EQ(tarvio::testing::forkWhileHeld(startingDaemonHolds, useTheManagerInChild), 0);
}

// Other threads start and stop daemons of the module's manager; the parent must
// not deadlock and every child must get the manager's lock.
TEST(ThreadManagerFork, ForksWhileOtherThreadsStartAndStopDaemonsLeaveEveryChildAWorkingManager) {
  const auto work = [] { ThreadManager::instance().add_daemon("busy", waitForStop).reset(); };
  const std::vector<int> failed = tarvio::testing::forkWhileBusy(3, work, 100, useTheManagerInChild);
  EXPECT_TRUE(failed.empty()) << failed.size() << " children failed, the first with " << failed.front();
}

// In a child process: a persistent daemon started through instance() is seen
// through every later instance() call, and a normal exit (which runs the static
// destructors) stops and joins it before the process ends.
TEST(ThreadManagerInstanceDeathTest, StopsAndJoinsItsDaemonsAtProcessExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ThreadManager::instance().add_persistent_daemon("exit-watch", [](stop_token token) {
          waitForStop(token);
          // Slow enough that an exit without a join would end the process first.
          std::this_thread::sleep_for(50ms);
          std::fputs("daemon joined at exit\n", stderr);
        });
        if (ThreadManager::instance().daemon_count() != 1) {
          std::fputs("a second manager\n", stderr);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^daemon joined at exit\n$");
}

}  // namespace
