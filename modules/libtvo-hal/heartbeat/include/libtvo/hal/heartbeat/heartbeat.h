#pragma once
// The heartbeat daemon of the hal module. One process of the machine, the one
// holding an advisory lock on a shared lock file, publishes a beat every 100 ms
// through the platform bundle; every other process keeps trying the lock once a
// second and reports who owns it. A child forked from a process keeps no hold
// on the lock and runs no daemon: fork handlers, installed when the first loop
// starts, close its copy of the owner descriptor.
//
// The daemon's clock, sleep, publish hook, process id and lock path come from a
// HeartbeatEnvironment, so tests can run the loop on a fake clock.

#include <libtvo/threading/ThreadManager.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace libtvo::hal::heartbeat {

inline constexpr std::chrono::milliseconds kCadence{100};
inline constexpr std::chrono::seconds kLockRetryInterval{1};
inline constexpr std::int64_t kIntervalMissThresholdUs = 150'000;
inline constexpr std::int64_t kSlowPublishThresholdUs = 20'000;
inline constexpr std::int64_t kScheduleSlipWarnThresholdUs = 20'000;
inline constexpr const char* kLockFilePath = "/tmp/tarvio_heartbeat_owner.lock";
// Read only when set: lets test suites that run side by side on one machine
// elect their owners on a private lock file instead of the machine-wide one.
inline constexpr const char* kLockPathOverrideVariable = "TARVIO_HEARTBEAT_LOCK_PATH";

// Statistics of one daemon, written by its thread and read without a lock.
struct HeartbeatStats {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> publish_slow_count{0};
  std::atomic<std::uint64_t> interval_miss_count{0};
  std::atomic<std::int64_t> last_interval_us{0};
  std::atomic<std::int64_t> last_beat_us{0};
  std::atomic<std::int64_t> last_publish_us{0};
  std::atomic<std::int64_t> max_publish_us{0};
  std::atomic<std::int64_t> last_schedule_slip_us{0};
  std::atomic<std::int64_t> max_schedule_slip_us{0};
  std::atomic<bool> daemon_started{false};
  std::atomic<bool> is_owner{false};
  std::atomic<int> owner_pid{0};
};

// The statistics of this module's daemon (one set per process).
HeartbeatStats& heartbeat_stats();

// The daemon's hold on the ownership lock.
struct HeartbeatOwnerLock {
  int fd = -1;           // open lock file while this process owns the lock
  std::string identity;  // "pid=<id>[ cmd=<first command-line field>]"
};

// Logs the release, unlocks and closes; the file keeps its last content.
void release_heartbeat_ownership(HeartbeatOwnerLock& lock);

struct HeartbeatEnvironment {
  using Clock = std::chrono::steady_clock;

  std::function<Clock::time_point()> now;
  std::function<void(Clock::time_point)> sleep_until;
  std::function<bool(std::uint32_t)> publish;
  std::uint32_t pid = 0;
  std::string lock_path;
  HeartbeatStats* stats = nullptr;
};

// The real environment: steady clock, the bundle's publish hook, this process,
// the machine-wide lock file (or its override) and heartbeat_stats().
HeartbeatEnvironment process_environment();

// Runs the daemon loop until the token asks it to stop.
void run_heartbeat(threading::compat::stop_token token, const HeartbeatEnvironment& environment);

// The body of the module's persistent "heartbeat" daemon.
void heartbeat_daemon_main(threading::compat::stop_token token);

}  // namespace libtvo::hal::heartbeat
