// The heartbeat loop on a fake clock: cadence, thresholds, re-anchoring and the
// ownership election over a private lock file. The real daemon across real
// processes is covered by the Python tests.

#include "../support/TemporaryDirectory.h"

#include <libtvo/hal/heartbeat/heartbeat.h>

#include <mervak/logging.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace hb = libtvo::hal::heartbeat;
using Clock = hb::HeartbeatEnvironment::Clock;
using namespace std::chrono_literals;

// Fixed pid handed to the loop as its own; publish asserts it, and the lock record must start with
// pid=4242.
constexpr std::uint32_t kPid = 4242;

// Restarts the search one character past each match, so overlapping occurrences are also counted;
// used to check how often a log line appears.
size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Reads in binary and in full so that the lock record's trailing newline is kept for exact
// comparison.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  // Truncates and writes; used to plant another owner's record or a victim file before the loop
  // starts.
  std::ofstream(path, std::ios::binary) << text;
}

// Runs the loop single-threaded: sleeping jumps the clock, and the stop is
// requested after a given number of sleeps.
class HeartbeatLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    // Debug level lets the re-anchoring and ownership lines that the tests search for reach
    // stderr.
    logging::set_global_level(logging::Level::debug);
    lockPath = directory / "owner.lock";
  }

  void TearDown() override {
    logging::clear_filters();
  }

  // Runs until `sleeps` sleeps have passed; returns the captured log.
  std::string run(int sleeps) {
    // Shared between the stop token and the sleep lambda that the environment keeps, so the stop
    // can be raised after the given number of sleeps.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    hb::HeartbeatEnvironment environment;
    environment.now = [this] { return now; };
    // Sleeping never blocks. The fake clock jumps to the deadline, or stays put if it is already
    // past it, and then adds any overshoot a test queued for this one sleep. Example: now at
    // 1000.35 s, until 1000.2 s and no overshoot leaves now at 1000.35 s, so a late schedule is
    // never rewound.
    environment.sleep_until = [this, flag, sleeps](Clock::time_point until) {
      now = std::max(now, until) + nextOvershoot;
      nextOvershoot = {};
      ++sleepCount;
      if (onSleep) {
        onSleep(sleepCount);
      }
      if (sleepCount >= sleeps) {
        flag->store(true);
      }
    };
    environment.publish = [this](std::uint32_t pid) {
      EXPECT_EQ(pid, kPid);
      // Records whether the stats already name this process as owner at the moment it publishes.
      ownerSeenWhilePublishing = stats.is_owner.load() && stats.owner_pid.load() == static_cast<int>(kPid);
      // Publishing can consume fake time. The beat number is the number of attempts so far plus
      // one, so failed attempts also count.
      now += publishDuration ? publishDuration(stats.sent + stats.failed + 1) : Clock::duration{};
      return publish ? publish() : true;
    };
    environment.pid = kPid;
    environment.lock_path = lockPath.string();
    environment.stats = &stats;
    testing::internal::CaptureStderr();
    hb::run_heartbeat(libtvo::threading::compat::stop_token(flag), environment);
    return testing::internal::GetCapturedStderr();
  }

  // Probes through a fresh open file description: a non-blocking flock succeeds only if no other
  // description holds the lock. A missing file counts as not free.
  bool lockIsFree() const {
    const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  ::tarvio::testing::TemporaryDirectory temporary{"tarvio-heartbeat-test-"};
  std::filesystem::path directory = temporary.path();
  std::filesystem::path lockPath;
  hb::HeartbeatStats stats;
  // Fake clock origin; the expected timestamps below are computed from this 1000 s start.
  Clock::time_point now = Clock::time_point(1000s);
  // Added once to the next sleep's wake-up and then reset, to simulate a late wake.
  Clock::duration nextOvershoot{};
  int sleepCount = 0;
  bool ownerSeenWhilePublishing = false;
  std::function<void(int)> onSleep;
  std::function<Clock::duration(std::uint64_t)> publishDuration;  // by beat number, from 1
  std::function<bool()> publish;
};

// Ten sleeps give ten beats. The first goes out at 1000 s with no wait, and each later one follows
// 100 ms after the previous, so the tenth is at 1000.9 s with no miss and no slip.
TEST_F(HeartbeatLoopTest, OwnerBeatsAtOnceAndThenEveryCadence) {
  const std::string log = run(10);

  EXPECT_EQ(stats.sent.load(), 10u);
  EXPECT_EQ(stats.failed.load(), 0u);
  EXPECT_EQ(stats.last_interval_us.load(), 100'000);
  EXPECT_EQ(stats.last_beat_us.load(), std::chrono::duration_cast<std::chrono::microseconds>(
                                           (Clock::time_point(1000s) + 900ms).time_since_epoch())
                                           .count());
  EXPECT_EQ(stats.interval_miss_count.load(), 0u);
  EXPECT_EQ(stats.max_schedule_slip_us.load(), 0);
  EXPECT_TRUE(stats.daemon_started.load());
  EXPECT_TRUE(ownerSeenWhilePublishing);
  // Once the loop returns, ownership has been given up and the stats read as having no owner.
  EXPECT_FALSE(stats.is_owner.load());
  EXPECT_EQ(stats.owner_pid.load(), 0);

  // The lock file holds a single line, pid=4242 cmd=..., which the log lines quote as the owner's
  // identity.
  const std::string record = readFile(lockPath);
  EXPECT_EQ(record.rfind("pid=4242 cmd=", 0), 0u) << record;
  EXPECT_EQ(countOf(record, "\n"), 1u);
  EXPECT_EQ(record.back(), '\n');
  const std::string identity = record.substr(0, record.size() - 1);
  EXPECT_NE(log.find("Heartbeat daemon started (cadence=100ms)"), std::string::npos) << log;
  EXPECT_NE(log.find("Heartbeat ownership acquired by " + identity), std::string::npos) << log;
  EXPECT_NE(log.find("Heartbeat daemon stopping after 10 beats (0 failed)"), std::string::npos) << log;
  EXPECT_NE(log.find("Heartbeat ownership released by " + identity), std::string::npos) << log;
  EXPECT_LT(log.find("stopping after"), log.find("ownership released"));
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(readFile(lockPath), record);  // the file keeps its last content
}

// One edge case: how late a wake-up is, how long the second publish takes, and the expected
// interval-miss and slow-publish counts.
struct Threshold {
  const char* name;
  Clock::duration lateWake;
  Clock::duration publishTime;
  std::uint64_t misses;
  std::uint64_t slow;
};

class HeartbeatThresholdTest : public HeartbeatLoopTest, public testing::WithParamInterface<Threshold> {};

TEST_P(HeartbeatThresholdTest, CountsOnlyWhatExceedsTheThreshold) {
  const Threshold& threshold = GetParam();
  // The second beat publishes for publishTime; the sleep after it wakes lateWake
  // past its deadline, which stretches the gap before the third beat.
  publishDuration = [&](std::uint64_t beatNumber) { return beatNumber == 2 ? threshold.publishTime : 0ns; };
  onSleep = [&](int count) {
    if (count == 1) {
      nextOvershoot = threshold.lateWake;
    }
  };
  run(4);
  EXPECT_EQ(stats.interval_miss_count.load(), threshold.misses);
  EXPECT_EQ(stats.publish_slow_count.load(), threshold.slow);
}

// With a 100 ms cadence, a 50 ms late wake gives a 150000us gap, which is accepted, while 50001us
// gives 150001us, which is a miss. Likewise a 20 ms publish is accepted and a 20001us publish
// counts as slow.
INSTANTIATE_TEST_SUITE_P(
    Edges, HeartbeatThresholdTest,
    testing::Values(Threshold{"GapOf150000usIsNoMiss", 50ms, 0ns, 0, 0},
                    Threshold{"GapOf150001usIsAMiss", 50001us, 0ns, 1, 0},
                    Threshold{"PublishOf20000usIsNotSlow", 0ns, 20ms, 0, 0},
                    Threshold{"PublishOf20001usIsSlow", 0ns, 20001us, 0, 1}),
    [](const testing::TestParamInfo<Threshold>& info) { return info.param.name; });

TEST_F(HeartbeatLoopTest, SlowPublishSlipsTheScheduleAndReanchorsWithoutBursting) {
  // Beat 2 publishes at 1000.1 s and blocks until 1000.35 s. The next deadline, 1000.2 s, is then
  // 150 ms past, so the slip is 150000us and the gap to beat 3 is 250000us, which is one miss. The
  // schedule re-anchors on the late beat, so the following beats are 100 ms apart again.
  publishDuration = [](std::uint64_t beatNumber) { return beatNumber == 2 ? 250ms : 0ns; };
  const std::string log = run(5);

  EXPECT_NE(log.find("Heartbeat publish blocked for 250000us (slow_count=1)"), std::string::npos) << log;
  EXPECT_NE(log.find("Heartbeat schedule slip: 150000us behind cadence (last_publish=250000us)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Heartbeat interval miss: 250000us between beats (miss_count=1)"), std::string::npos) << log;
  EXPECT_EQ(stats.last_schedule_slip_us.load(), 150'000);
  EXPECT_EQ(stats.max_schedule_slip_us.load(), 150'000);
  EXPECT_EQ(stats.max_publish_us.load(), 250'000);
  EXPECT_EQ(stats.interval_miss_count.load(), 1u);  // no burst of short beats after the slip
  EXPECT_EQ(stats.last_interval_us.load(), 100'000);
  EXPECT_EQ(stats.sent.load(), 5u);
}

TEST_F(HeartbeatLoopTest, SmallSlipIsReanchoredQuietly) {
  // A 110 ms publish ends 10 ms past the next deadline. That small lag is logged as a re-anchor
  // rather than a schedule slip, yet it is still recorded in last_schedule_slip_us.
  publishDuration = [](std::uint64_t beatNumber) { return beatNumber == 2 ? 110ms : 0ns; };
  const std::string log = run(3);
  EXPECT_NE(log.find("Heartbeat fell behind by 10000us — re-anchoring schedule"), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "schedule slip"), 0u) << log;
  EXPECT_EQ(stats.last_schedule_slip_us.load(), 10'000);
}

TEST_F(HeartbeatLoopTest, SummaryFollowsThe51stAnd101stBeat) {
  // Across 105 beats the periodic summary appears only after beats 51 and 101, and each line
  // reports the beats sent so far.
  const std::string log = run(105);
  EXPECT_EQ(countOf(log, "Heartbeat: sent="), 2u) << log;
  EXPECT_NE(log.find("Heartbeat: sent=51 failed=0 last_interval=100000us"), std::string::npos);
  EXPECT_NE(log.find("Heartbeat: sent=101 failed=0 last_interval=100000us"), std::string::npos);
}

TEST_F(HeartbeatLoopTest, FailedPublishesAreCountedAndLogged) {
  int calls = 0;
  // Attempt 2 returns false and attempt 3 throws. Both count as failed, and the exception's
  // message is logged without ending the loop.
  publish = [&]() -> bool {
    ++calls;
    if (calls == 2) {
      return false;
    }
    if (calls == 3) {
      throw std::runtime_error("bus gone");
    }
    return true;
  };
  const std::string log = run(4);
  EXPECT_EQ(stats.sent.load(), 2u);
  EXPECT_EQ(stats.failed.load(), 2u);
  EXPECT_NE(log.find("Heartbeat publish returned false"), std::string::npos) << log;
  EXPECT_NE(log.find("Heartbeat publish failed: bus gone"), std::string::npos) << log;
  EXPECT_NE(log.find("stopping after 2 beats (2 failed)"), std::string::npos) << log;
}

TEST_F(HeartbeatLoopTest, DeniedProcessReportsTheOwnerOnceAndTakesOverAfterRelease) {
  // Another owner's record is locked through a separate open file description, which conflicts
  // with the loop's own description just as another process's lock would.
  writeFile(lockPath, "pid=1 cmd=other\n");
  int holder = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  Clock::time_point released{};
  Clock::time_point acquired{};
  onSleep = [&](int count) {
    if (count == 25) {  // 2.5 s in: the other owner goes away
      ::close(holder);
      holder = -1;
      released = now;
    }
  };
  // Notes the fake time of the first publish, that is, when this process began beating as owner.
  publish = [&] {
    if (acquired == Clock::time_point{}) {
      acquired = now;
    }
    return true;
  };
  const std::string log = run(40);
  if (holder >= 0) {
    ::close(holder);
  }

  // While the loop is denied, the owner is logged only once. After the holder closes, the takeover
  // follows within 1.1 s of fake time.
  EXPECT_EQ(countOf(log, "Heartbeat ownership denied to pid=4242 because pid=1 cmd=other is active"), 1u) << log;
  ASSERT_NE(acquired, Clock::time_point{});
  EXPECT_LE(acquired - released, 1100ms);
  EXPECT_GT(acquired, released);
  EXPECT_EQ(readFile(lockPath).rfind("pid=4242", 0), 0u);
}

TEST_F(HeartbeatLoopTest, StaleRecordIsOverwrittenAtOnce) {
  // The file is not locked, so this leftover record of an absent owner is taken at once and
  // rewritten to a single line.
  writeFile(lockPath, "pid=999999 cmd=/a/long/gone/interpreter --with arguments\nsecond line\n");
  const std::string log = run(1);
  EXPECT_EQ(stats.sent.load(), 1u);
  EXPECT_EQ(countOf(log, "denied"), 0u) << log;
  const std::string record = readFile(lockPath);
  EXPECT_EQ(record.rfind("pid=4242", 0), 0u) << record;
  EXPECT_EQ(countOf(record, "\n"), 1u) << record;
}

// The lock open refuses symlinks. The victim keeps its content, its text never reaches the log,
// and without the lock no beat is published. The failure is logged once per attempt.
TEST_F(HeartbeatLoopTest, SymlinkAtTheLockPathIsNotFollowed) {
  const auto victim = directory / "victim";
  writeFile(victim, "precious first line\n");
  std::filesystem::create_symlink(victim, lockPath);
  const std::string log = run(25);  // 2.5 s: three attempts

  EXPECT_EQ(readFile(victim), "precious first line\n");
  EXPECT_EQ(countOf(log, "Heartbeat owner lock open failed: Too many levels of symbolic links"), 3u) << log;
  EXPECT_EQ(countOf(log, "precious"), 0u) << log;
  EXPECT_EQ(stats.sent.load(), 0u);
  EXPECT_TRUE(stats.daemon_started.load());
  EXPECT_FALSE(ownerSeenWhilePublishing);
}

// Following the link would create its target; the open must fail instead.
TEST_F(HeartbeatLoopTest, DanglingSymlinkCreatesNothing) {
  const auto target = directory / "would-be-created";
  std::filesystem::create_symlink(target, lockPath);
  run(2);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(stats.sent.load(), 0u);
}

TEST_F(HeartbeatLoopTest, NonRegularFileAtTheLockPathIsAnOpenFailure) {
  // Two sleeps (200 ms) allow a single open attempt, and so a single log line.
  ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0);
  const std::string log = run(2);
  EXPECT_EQ(countOf(log, "Heartbeat owner lock open failed: not a regular file"), 1u) << log;
  EXPECT_EQ(stats.sent.load(), 0u);
}

TEST_F(HeartbeatLoopTest, MissingDirectoryLogsAboutOnceASecond) {
  // An unopenable path keeps the daemon running without ownership. Open attempts and their log
  // lines recur about once a second, giving three in 25 sleeps.
  lockPath = directory / "missing" / "owner.lock";
  const std::string log = run(25);
  EXPECT_EQ(countOf(log, "Heartbeat owner lock open failed: No such file or directory"), 3u) << log;
  EXPECT_TRUE(stats.daemon_started.load());
  EXPECT_FALSE(stats.is_owner.load());
}

// Whether any open descriptor of this process refers to the file.
bool holdsDescriptorOf(const std::filesystem::path& file) {
  // Errors are ignored: an unreadable /proc/self/fd gives an empty loop and so false, and an entry
  // that cannot be compared is skipped.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    if (std::filesystem::equivalent(entry.path(), file, ignored)) {
      return true;
    }
  }
  return false;
}

// A flock belongs to the open file, which a child shares with its parent: the
// child must drop its copy without unlocking and must not claim ownership,
// while the parent keeps the lock and beats on. As in a program, another thread
// forks while the loop sleeps.
TEST_F(HeartbeatLoopTest, ForkedChildDropsItsCopyOfTheLockAndIsNotTheOwner) {
  // The fork happens from a separate thread at the third sleep, while the loop sits between beats.
  int childStatus = -1;
  bool heldByParentAfterChild = false;
  onSleep = [&](int count) {
    if (count != 3) {
      return;
    }
    pid_t child = -1;
    std::thread([&] {
      child = ::fork();
      if (child == 0) {
        // The child checks that the stats show no owner and that no descriptor still reaches the
        // lock file; _exit skips the exit handlers of the child's copy of the process.
        const bool disowned =
            !stats.is_owner.load() && stats.owner_pid.load() == 0 && !holdsDescriptorOf(lockPath);
        ::_exit(disowned ? 0 : 1);
      }
    }).join();
    // After the child is gone the parent's lock must still be held, so the child's dropped copy
    // did not unlock the shared open file.
    if (child > 0 && ::waitpid(child, &childStatus, 0) == child) {
      heldByParentAfterChild = !lockIsFree();
    }
  };
  run(6);
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << "the child claims or holds the lock";
  EXPECT_TRUE(heldByParentAfterChild);
  EXPECT_EQ(stats.sent.load(), 6u);
  EXPECT_TRUE(ownerSeenWhilePublishing);
}

TEST(HeartbeatEnvironment, UsesTheMachineWideLockFileUnlessOverridden) {
  ::unsetenv(hb::kLockPathOverrideVariable);
  // Without the override variable the machine-wide path is used; setting the variable replaces the
  // path, and the pid is the real process id.
  EXPECT_EQ(hb::process_environment().lock_path, "/tmp/tarvio_heartbeat_owner.lock");
  ::setenv(hb::kLockPathOverrideVariable, "/somewhere/else.lock", 1);
  EXPECT_EQ(hb::process_environment().lock_path, "/somewhere/else.lock");
  ::unsetenv(hb::kLockPathOverrideVariable);
  EXPECT_EQ(hb::process_environment().pid, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
