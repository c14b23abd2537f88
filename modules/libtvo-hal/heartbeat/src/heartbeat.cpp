#include <libtvo/hal/heartbeat/heartbeat.h>

#include <libtvo/foundation/NoDestructor.h>
#include <libtvo/foundation/log.h>
#include <platform/mock/core/heartbeat_publish.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace libtvo::hal::heartbeat {
namespace {

// The path the daemon's messages are filtered by; it stays the same although
// the daemon's code lives apart from the bindings.
constexpr const char* kLogSource = "modules/libtvo-hal/bindings/heartbeat";
constexpr const char* kNotRegularFile = "not a regular file";
// An owner record is one short line; never read more than this of a foreign file.
constexpr std::size_t kMaxRecordBytes = 4096;

using Clock = HeartbeatEnvironment::Clock;

std::int64_t microseconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

std::int64_t microseconds(Clock::time_point time) { return microseconds(time.time_since_epoch()); }

void storeMax(std::atomic<std::int64_t>& target, std::int64_t value) {
  target.store(std::max(target.load(), value));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The lock file sits in a world-writable directory under a fixed name, and the
// owner truncates and rewrites what it opens there. So a symlink planted at the
// path is never followed and anything but a regular file counts as a failed
// open; the descriptor is not inherited across exec.
FileDescriptor openRegularFile(const std::string& path, bool forWriting, std::string& error) {
  const int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  FileDescriptor fd(forWriting ? ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0666)
                               : ::open(path.c_str(), O_RDONLY | flags));
  if (fd.get() < 0) {
    error = std::system_category().message(errno);
    return fd;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    error = std::system_category().message(errno);
    return FileDescriptor();
  }
  if (!S_ISREG(info.st_mode)) {
    error = kNotRegularFile;
    return FileDescriptor();
  }
  return fd;
}

// First line of the lock file, empty when it cannot be read.
std::string readOwnerRecord(const std::string& path) {
  std::string ignored;
  const FileDescriptor fd = openRegularFile(path, false, ignored);
  if (fd.get() < 0) {
    return {};
  }
  std::string text;
  char buffer[256];
  while (text.size() < kMaxRecordBytes && text.find('\n') == std::string::npos) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  text.resize(std::min({text.find('\n'), text.size(), kMaxRecordBytes}));
  return text;
}

std::string ownerIdentity(std::uint32_t pid) {
  std::string identity = "pid=" + std::to_string(pid);
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string command;
  if (cmdline && std::getline(cmdline, command, '\0')) {
    identity += " cmd=" + command;
  }
  return identity;
}

// A running loop's hold on the ownership lock, as the fork handlers see it.
struct RunningLoop {
  HeartbeatOwnerLock* lock;
  HeartbeatStats* stats;
};

// A loop holds `mutex` from opening the lock file until the descriptor is
// recorded in its HeartbeatOwnerLock, and again while it releases it; the fork
// handlers hold it across fork. So a child never inherits a locked descriptor
// that is not recorded, nor a recorded number that was already closed.
struct ForkGuard {
  std::mutex mutex;
  std::vector<RunningLoop> loops;
};

// Never destroyed: the daemon releases its lock while static destructors run.
ForkGuard& forkGuard() {
  static foundation::NoDestructor<ForkGuard> guard;
  return guard.get();
}

void beforeFork() { forkGuard().mutex.lock(); }

void afterForkInParent() { forkGuard().mutex.unlock(); }

// A forked child runs no heartbeat daemon of its own: of the parent's threads
// only the one that called fork goes on in the child, and nothing starts the
// daemon again; the parent keeps the ownership. The child's copy of the owner
// descriptor refers to the parent's open file, which holds the lock, so the copy
// is closed without unlocking (unlocking would free the parent's lock too), and
// the child reports that it is not the owner.
void afterForkInChild() {
  ForkGuard& guard = forkGuard();
  for (const RunningLoop& loop : guard.loops) {
    if (loop.lock->fd >= 0) {
      ::close(loop.lock->fd);
      loop.lock->fd = -1;
    }
    loop.stats->is_owner.store(false);
    loop.stats->owner_pid.store(0);
  }
  // Their threads are not in this process.
  guard.loops.clear();
  guard.mutex.unlock();
}

// Once, before any loop can hold the lock.
void installForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const int failure = ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); failure != 0) {
      log::error(kLogSource, "Heartbeat fork handlers not installed: {}", std::system_category().message(failure));
    }
  });
}

// Loop state that lives as long as one daemon run.
struct DaemonState {
  std::int64_t previousBeatUs = 0;  // 0: no beat yet
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::string lastForeignRecord;
};

enum class LockAttempt { kLocked, kHeldElsewhere, kOpenFailed };

// Opens and locks the lock file and records the descriptor in `lock`, with fork
// held off throughout: a child forked in between would share the lock through a
// descriptor that its fork handler does not know of.
LockAttempt lockOwnerFile(const std::string& path, HeartbeatOwnerLock& lock, std::string& error) {
  const std::lock_guard noFork(forkGuard().mutex);
  FileDescriptor fd = openRegularFile(path, true, error);
  if (fd.get() < 0) {
    return LockAttempt::kOpenFailed;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return LockAttempt::kHeldElsewhere;
  }
  lock.fd = fd.release();
  return LockAttempt::kLocked;
}

// Opens and locks the lock file; on success the descriptor moves into `lock`
// and the file holds this process's record.
bool acquireOwnership(const HeartbeatEnvironment& environment, HeartbeatOwnerLock& lock) {
  std::string error;
  const LockAttempt attempt = lockOwnerFile(environment.lock_path, lock, error);
  if (attempt == LockAttempt::kOpenFailed) {
    log::error(kLogSource, "Heartbeat owner lock open failed: {}", error);
  }
  if (attempt != LockAttempt::kLocked) {
    return false;
  }
  lock.identity = ownerIdentity(environment.pid);
  const std::string record = lock.identity + "\n";
  // Ownership rests on the lock, not on the content: failures here are ignored.
  [[maybe_unused]] const int truncated = ::ftruncate(lock.fd, 0);
  [[maybe_unused]] const off_t sought = ::lseek(lock.fd, 0, SEEK_SET);
  [[maybe_unused]] const ssize_t written = ::write(lock.fd, record.data(), record.size());
  log::warn(kLogSource, "Heartbeat ownership acquired by {}", lock.identity);
  return true;
}

void tryTakeOwnership(const HeartbeatEnvironment& environment, HeartbeatOwnerLock& lock, DaemonState& state) {
  if (acquireOwnership(environment, lock)) {
    return;
  }
  const std::string record = readOwnerRecord(environment.lock_path);
  if (!record.empty() && record != state.lastForeignRecord) {
    log::warn(kLogSource, "Heartbeat ownership denied to pid={} because {} is active", environment.pid, record);
    state.lastForeignRecord = record;
  }
}

void beat(const HeartbeatEnvironment& environment, DaemonState& state) {
  HeartbeatStats& stats = *environment.stats;
  const std::int64_t startUs = microseconds(environment.now());
  if (state.previousBeatUs != 0) {
    const std::int64_t interval = startUs - state.previousBeatUs;
    stats.last_interval_us.store(interval);
    if (interval > kIntervalMissThresholdUs) {
      const std::uint64_t misses = stats.interval_miss_count.fetch_add(1) + 1;
      log::warn(kLogSource, "Heartbeat interval miss: {}us between beats (miss_count={})", interval, misses);
    }
  }
  state.previousBeatUs = startUs;
  stats.last_beat_us.store(startUs);

  bool published = false;
  try {
    const auto t0 = environment.now();
    published = environment.publish(environment.pid);
    const auto t1 = environment.now();
    const std::int64_t duration = microseconds(t1 - t0);
    stats.last_publish_us.store(duration);
    storeMax(stats.max_publish_us, duration);
    if (duration > kSlowPublishThresholdUs) {
      const std::uint64_t slow = stats.publish_slow_count.fetch_add(1) + 1;
      log::warn(kLogSource, "Heartbeat publish blocked for {}us (slow_count={})", duration, slow);
    }
    if (!published) {
      log::error(kLogSource, "Heartbeat publish returned false");
    }
  } catch (const std::exception& failure) {
    log::error(kLogSource, "Heartbeat publish failed: {}", failure.what());
  }

  if (published) {
    stats.sent.store(++state.sent);
  } else {
    stats.failed.store(++state.failed);
  }
  if (state.sent >= 2 && state.sent % 50 == 1) {
    log::debug(kLogSource, "Heartbeat: sent={} failed={} last_interval={}us", state.sent, state.failed,
               stats.last_interval_us.load());
  }
}

// A loop that fell behind re-anchors to now instead of bursting to catch up.
void checkSchedule(const HeartbeatEnvironment& environment, Clock::time_point& deadline) {
  HeartbeatStats& stats = *environment.stats;
  const auto end = environment.now();
  if (end <= deadline) {
    return;
  }
  const std::int64_t slip = microseconds(end - deadline);
  stats.last_schedule_slip_us.store(slip);
  storeMax(stats.max_schedule_slip_us, slip);
  if (slip > kScheduleSlipWarnThresholdUs) {
    log::warn(kLogSource, "Heartbeat schedule slip: {}us behind cadence (last_publish={}us)", slip,
              stats.last_publish_us.load());
  } else {
    log::debug(kLogSource, "Heartbeat fell behind by {}us — re-anchoring schedule", slip);
  }
  deadline = end;
}

// Makes the loop's hold on the lock known to the fork handlers, and releases
// the ownership however the loop is left.
class OwnershipGuard {
 public:
  OwnershipGuard(HeartbeatOwnerLock& lock, HeartbeatStats& stats) : lock_(lock) {
    ForkGuard& guard = forkGuard();
    const std::lock_guard noFork(guard.mutex);
    guard.loops.push_back(RunningLoop{&lock, &stats});
  }
  OwnershipGuard(const OwnershipGuard&) = delete;
  OwnershipGuard& operator=(const OwnershipGuard&) = delete;
  ~OwnershipGuard() {
    release_heartbeat_ownership(lock_);
    ForkGuard& guard = forkGuard();
    const std::lock_guard noFork(guard.mutex);
    std::erase_if(guard.loops, [this](const RunningLoop& loop) { return loop.lock == &lock_; });
  }

 private:
  HeartbeatOwnerLock& lock_;
};

}  // namespace

HeartbeatStats& heartbeat_stats() {
  static HeartbeatStats stats;
  return stats;
}

void release_heartbeat_ownership(HeartbeatOwnerLock& lock) {
  if (lock.fd < 0) {
    return;
  }
  log::warn(kLogSource, "Heartbeat ownership released by {}", lock.identity);
  const std::lock_guard noFork(forkGuard().mutex);
  ::flock(lock.fd, LOCK_UN);
  ::close(lock.fd);
  lock.fd = -1;
}

HeartbeatEnvironment process_environment() {
  HeartbeatEnvironment environment;
  environment.now = [] { return Clock::now(); };
  environment.sleep_until = [](Clock::time_point until) { std::this_thread::sleep_until(until); };
  environment.publish = [](std::uint32_t pid) { return tarvio_platform_heartbeat_publish(pid); };
  environment.pid = static_cast<std::uint32_t>(::getpid());
  const char* override = ::secure_getenv(kLockPathOverrideVariable);
  environment.lock_path = override != nullptr ? override : kLockFilePath;
  environment.stats = &heartbeat_stats();
  return environment;
}

void run_heartbeat(threading::compat::stop_token token, const HeartbeatEnvironment& environment) {
  HeartbeatStats& stats = *environment.stats;
  installForkHandlers();
  log::debug(kLogSource, "Heartbeat daemon started (cadence={}ms)", kCadence.count());
  stats.daemon_started.store(true);
  Clock::time_point deadline = environment.now();
  Clock::time_point nextLockAttempt = deadline;
  DaemonState state;
  HeartbeatOwnerLock lock;
  const OwnershipGuard guard(lock, stats);

  while (true) {
    deadline += kCadence;
    if (token.stop_requested()) {
      break;
    }
    if (lock.fd < 0) {
      const auto now = environment.now();
      if (now >= nextLockAttempt) {
        nextLockAttempt = now + kLockRetryInterval;
        tryTakeOwnership(environment, lock, state);
      }
      if (lock.fd < 0) {
        stats.is_owner.store(false);
        stats.owner_pid.store(0);
        environment.sleep_until(deadline);
        continue;
      }
    }
    stats.is_owner.store(true);
    stats.owner_pid.store(static_cast<int>(environment.pid));
    beat(environment, state);
    checkSchedule(environment, deadline);
    environment.sleep_until(deadline);
  }

  stats.is_owner.store(false);
  stats.owner_pid.store(0);
  log::debug(kLogSource, "Heartbeat daemon stopping after {} beats ({} failed)", state.sent, state.failed);
  release_heartbeat_ownership(lock);
}

void heartbeat_daemon_main(threading::compat::stop_token token) {
  try {
    run_heartbeat(std::move(token), process_environment());
  } catch (const std::exception& failure) {
    // Nothing may escape a daemon thread: it would end the whole process.
    log::error(kLogSource, "Heartbeat daemon failed: {}", failure.what());
  }
}

}  // namespace libtvo::hal::heartbeat
