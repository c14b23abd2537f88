#include <mervak/logging.h>

#include "ConsoleSink.h"
#include "RunLogSink.h"

#include <libtvo/foundation/NoDestructor.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>

#if defined(__SANITIZE_THREAD__)
#define TARVIO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVIO_THREAD_SANITIZER 1
#endif
#endif
#ifdef TARVIO_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>

namespace logging {
namespace {

constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v";
constexpr const char* kCoreName = "tarvio";
constexpr const char* kSource = "outside/libmervak/src/logging";

spdlog::level::level_enum toSpdlog(Level level) {
  const int value = std::clamp(static_cast<int>(level), 0, static_cast<int>(Level::off));
  return static_cast<spdlog::level::level_enum>(value);
}

// "modules/libtvo-hal/src/Motor.cpp" -> "Motor": file filters match on this.
std::string_view stem(std::string_view path) {
  if (const auto slash = path.find_last_of('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (const auto dot = path.find_last_of('.'); dot != std::string_view::npos && dot > 0) {
    path = path.substr(0, dot);
  }
  return path;
}

std::filesystem::path stateDirectory() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    return std::filesystem::path(state) / "tarvio" / "logs";
  }
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') {
    const passwd* entry = getpwuid(getuid());
    home = entry ? entry->pw_dir : nullptr;
  }
  if (!home) {
    return {};
  }
  return std::filesystem::path(home) / ".local" / "state" / "tarvio" / "logs";
}

using detail::ConsoleSink;
using detail::RunLogSink;

// The core's lock, a readers-writer lock that prefers writers: once a writer (a
// filter change, the fork's prepare handler) waits, new readers queue behind
// it, so a writer waits for the readers inside and never for a stream of new
// ones. No thread takes it for reading twice, which would deadlock behind a
// waiting writer.
class CoreLock {
 public:
  CoreLock() { initialize(); }
  ~CoreLock() { ::pthread_rwlock_destroy(&lock_); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

  void lock() { check(::pthread_rwlock_wrlock(&lock_)); }
  void unlock() { ::pthread_rwlock_unlock(&lock_); }

  void lock_shared() {
    int result = 0;
    while ((result = ::pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
    }
    check(result);
  }
  void unlock_shared() { ::pthread_rwlock_unlock(&lock_); }

  // In a forked child, where the forking thread holds the lock for writing. A
  // write-locked rwlock is released only by the thread that locked it, as the
  // kernel numbers threads, and the child's one thread has a new number. Nobody
  // else is left in the child to hold it, so a fresh lock in its place is this
  // lock released; the old one is left as it is.
  void remakeInChild() {
#ifdef TARVIO_THREAD_SANITIZER
    // The thread sanitizer follows locks by address and would not see the
    // release otherwise.
    __tsan_mutex_pre_unlock(&lock_, 0);
    __tsan_mutex_post_unlock(&lock_, 0);
#endif
    initialize();
  }

 private:
  void initialize() {
    pthread_rwlockattr_t attributes;
    ::pthread_rwlockattr_init(&attributes);
    ::pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    ::pthread_rwlock_init(&lock_, &attributes);
    ::pthread_rwlockattr_destroy(&attributes);
  }

  static void check(int result) {
    if (result != 0) {
      throw std::system_error(result, std::system_category(), "logging core lock");
    }
  }

  pthread_rwlock_t lock_;
};

class Core {
 public:
  Core() : console_(std::make_shared<ConsoleSink>()) {
    console_->set_pattern(kPattern);
    rebuildLogger();
  }

  // Fork handlers. The forking thread holds the core's lock and the sinks'
  // locks across fork(), taken in the order logging takes them (the core, then
  // a sink), so that a child never inherits a lock held by a parent's thread
  // that it does not have. Threads that hold these locks only look up filters
  // or write a line, and none of them waits for the interpreter lock.
  //
  // From the first fork on, this process and its children write the run log
  // line by line (see RunLogSink).
  void lockForFork() {
    mutex_.lock();
    forked_ = true;
    console_->lock().lock();
    if (file_) {
      file_->lock().lock();
      file_->writeLineByLine();
    }
  }

  void unlockInParent() {
    unlockSinks();
    mutex_.unlock();
  }

  void unlockInChild() {
    unlockSinks();
    mutex_.remakeInChild();
  }

  std::shared_ptr<spdlog::logger> logger() {
    std::shared_lock lock(mutex_);
    return logger_;
  }

  void init() {
    std::unique_lock lock(mutex_);
    if (file_) {
      return;
    }
    const auto directory = stateDirectory();
    std::error_code ec;
    if (directory.empty() || (std::filesystem::create_directories(directory, ec), ec)) {
      lock.unlock();
      log(Level::warn, kSource, "run log file disabled: no writable state directory");
      return;
    }
    ::chmod(directory.c_str(), 0700);
    const std::time_t now = std::time(nullptr);
    const auto name = fmt::format("tarvio-{:%Y%m%d-%H%M%S}-{}.log", fmt::localtime(now), ::getpid());
    const std::string path = (directory / name).string();
    try {
      file_ = RunLogSink::open(path, forked_);
    } catch (const std::system_error& error) {
      lock.unlock();
      log(Level::warn, kSource, fmt::format("run log file disabled: cannot open {}: {}", path, error.code().message()));
      return;
    }
    file_->set_pattern(kPattern);
    runLogPath_ = path;
    rebuildLogger();
  }

  // The run log is closed and forgotten whatever its last flush gives: a flush
  // that fails is told on standard error (see RunLogSink), and the next init
  // opens a new run log.
  void shutdown() {
    std::unique_lock lock(mutex_);
    if (file_) {
      file_->flush();
      file_.reset();
      runLogPath_.clear();
    }
    console_->flush();
    rebuildLogger();
  }

  void initializeTimer() {
    start_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    timerStarted_.store(true);
  }

  void setGlobalLevel(Level level) {
    std::unique_lock lock(mutex_);
    globalLevel_ = level;
    rebuildLogger();
  }

  void setFileLevel(const std::string& filename, Level level) {
    std::unique_lock lock(mutex_);
    fileLevels_[std::string(stem(filename))] = level;
    filterCount_.store(fileLevels_.size() + packageLevels_.size());
  }

  void clearFileLevel(const std::string& filename) {
    std::unique_lock lock(mutex_);
    fileLevels_.erase(std::string(stem(filename)));
    filterCount_.store(fileLevels_.size() + packageLevels_.size());
  }

  void clearFilters() {
    std::unique_lock lock(mutex_);
    fileLevels_.clear();
    packageLevels_.clear();
    filterCount_.store(0);
    globalLevel_ = Level::info;
    rebuildLogger();
  }

  void setPackageLevel(const std::string& package, Level level) {
    std::unique_lock lock(mutex_);
    packageLevels_[package] = level;
    filterCount_.store(fileLevels_.size() + packageLevels_.size());
  }

  void clearPackageLevel(const std::string& package) {
    std::unique_lock lock(mutex_);
    packageLevels_.erase(package);
    filterCount_.store(fileLevels_.size() + packageLevels_.size());
  }

  void setFileLogLevel(Level level) {
    std::unique_lock lock(mutex_);
    fileLogLevel_ = level;
    rebuildLogger();
  }

  Level fileLogLevel() {
    std::shared_lock lock(mutex_);
    return fileLogLevel_;
  }

  std::string runLogPath() {
    std::shared_lock lock(mutex_);
    return runLogPath_;
  }

  bool isEnabledFor(Level level, std::string_view path) {
    std::shared_lock lock(mutex_);
    const Targets targets = targetsFor(level, path);
    return targets.console || targets.file;
  }

  void log(Level level, std::string_view path, std::string_view message) {
    std::shared_ptr<spdlog::sinks::sink> file;
    Targets targets;
    {
      std::shared_lock lock(mutex_);
      targets = targetsFor(level, path);
      file = file_;
    }
    if (!targets.console && !targets.file) {
      return;
    }
    std::string text;
    if (timerStarted_.load()) {
      const auto elapsed = std::chrono::steady_clock::now().time_since_epoch().count() - start_.load();
      text = fmt::format("[+{:.3f}s] {}", std::chrono::duration<double>(std::chrono::steady_clock::duration(elapsed)).count(), message);
      message = text;
    }
    const spdlog::details::log_msg record(spdlog::string_view_t(path.data(), path.size()), toSpdlog(level),
                                          spdlog::string_view_t(message.data(), message.size()));
    if (targets.console) {
      console_->log(record);
    }
    if (targets.file && file) {
      file->log(record);
    }
  }

 private:
  struct Targets {
    bool console = false;
    bool file = false;
  };

  // Caller holds mutex_ (shared is enough).
  Targets targetsFor(Level level, std::string_view path) const {
    if (static_cast<int>(level) < 0 || level >= Level::off) {
      return {};
    }
    Level threshold = globalLevel_;
    if (filterCount_.load(std::memory_order_relaxed) != 0) {
      if (const auto found = fileLevels_.find(stem(path)); found != fileLevels_.end()) {
        threshold = found->second;
      } else {
        // The longest matching package fragment is the most specific one.
        std::size_t bestLength = 0;
        for (const auto& [package, packageLevel] : packageLevels_) {
          if (package.size() >= bestLength && path.find(package) != std::string_view::npos) {
            threshold = packageLevel;
            bestLength = package.size();
          }
        }
      }
    }
    return {level >= threshold, file_ != nullptr && level >= fileLogLevel_};
  }

  // Caller holds mutex_ exclusively. The logger used by core() carries both
  // sinks; each sink filters at its own level.
  void rebuildLogger() {
    console_->set_level(toSpdlog(globalLevel_));
    std::vector<spdlog::sink_ptr> sinks{console_};
    Level loggerLevel = globalLevel_;
    if (file_) {
      file_->set_level(toSpdlog(fileLogLevel_));
      sinks.push_back(file_);
      loggerLevel = std::min(loggerLevel, fileLogLevel_);
    }
    auto logger = std::make_shared<spdlog::logger>(kCoreName, sinks.begin(), sinks.end());
    logger->set_level(toSpdlog(loggerLevel));
    logger_ = std::move(logger);
  }

  // Caller holds mutex_ exclusively (so file_ stays put).
  void unlockSinks() {
    if (file_) {
      file_->lock().unlock();
    }
    console_->lock().unlock();
  }

  CoreLock mutex_;
  bool forked_ = false;  // guarded by mutex_: this process forked or was forked
  std::shared_ptr<ConsoleSink> console_;
  std::shared_ptr<RunLogSink> file_;
  std::shared_ptr<spdlog::logger> logger_;
  std::string runLogPath_;
  Level globalLevel_ = Level::info;
  Level fileLogLevel_ = Level::trace;
  std::map<std::string, Level, std::less<>> fileLevels_;
  std::map<std::string, Level, std::less<>> packageLevels_;
  std::atomic<std::size_t> filterCount_{0};
  std::atomic<bool> timerStarted_{false};
  std::atomic<std::chrono::steady_clock::rep> start_{0};
};

// Never destroyed: exit hooks and background threads log while statics unwind.
Core& theCore() {
  static libtvo::foundation::NoDestructor<Core> core;
  return core.get();
}

// A core that does not exist yet is built first: its console lock is spdlog's
// one console lock, which other console sinks of the process may hold.
void lockCoreForFork() { theCore().lockForFork(); }
void unlockCoreInParent() { theCore().unlockInParent(); }
void unlockCoreInChild() { theCore().unlockInChild(); }

// Registered when the library is loaded, before any library that logs while
// holding a lock of its own can register its handlers. Prepare handlers run in
// the reverse order of registration, so such a library's lock is taken before
// the logging locks, in the order its code takes them. (Registration fails only
// without memory; forks then go on as before.)
[[maybe_unused]] const int forkHandlersRegistered =
    ::pthread_atfork(lockCoreForFork, unlockCoreInParent, unlockCoreInChild);

}  // namespace

void init() { theCore().init(); }
void shutdown() { theCore().shutdown(); }
void initialize_timer() { theCore().initializeTimer(); }
void set_global_level(Level level) { theCore().setGlobalLevel(level); }
void set_file_level(const std::string& filename, Level level) { theCore().setFileLevel(filename, level); }
void clear_file_level(const std::string& filename) { theCore().clearFileLevel(filename); }
void clear_filters() { theCore().clearFilters(); }
void set_package_level(const std::string& package, Level level) { theCore().setPackageLevel(package, level); }
void clear_package_level(const std::string& package) { theCore().clearPackageLevel(package); }
void set_file_log_level(Level level) { theCore().setFileLogLevel(level); }
Level get_file_log_level() { return theCore().fileLogLevel(); }

bool is_enabled_for(Level level, const char* source_path) {
  return theCore().isEnabledFor(level, source_path ? std::string_view(source_path) : std::string_view());
}

void log(Level level, const char* source_path, std::string_view message) {
  theCore().log(level, source_path ? std::string_view(source_path) : std::string_view(), message);
}

std::shared_ptr<spdlog::logger> core() { return theCore().logger(); }

std::string run_log_path() { return theCore().runLogPath(); }

}  // namespace logging
