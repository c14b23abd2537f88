#pragma once
// Named background threads ("daemons") that stop cooperatively.
//
// A daemon body receives a compat::stop_token and returns soon after
// stop_requested() turns true. A scoped daemon comes with a DaemonHandle whose
// destruction stops and joins it; a persistent daemon runs until the manager
// shuts down. At process exit the manager asks every daemon to stop before the
// first join, then joins them in start order.
//
// Each module that links this library has its own manager (instance() is not
// shared between modules). The forking thread holds instance()'s lock across
// fork() (fork handlers), so a forked child never inherits it locked by a
// parent's thread that it lacks. A daemon belongs to the process that started
// it: in a forked child it does not run, its handle is not active, and
// stopping it lets go of it without a join.

#include <libtvo/foundation/ForkGeneration.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace libtvo::threading {

namespace compat {

// Read side of one daemon's stop flag. A default token never reports a stop.
class stop_token {
 public:
  stop_token() = default;
  explicit stop_token(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}

  bool stop_requested() const noexcept { return flag_ && flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const std::atomic<bool>> flag_;
};

// A thread that owns a stop flag. Destroying it, or moving another one into it,
// while its thread is joinable requests the stop and joins first.
class jthread {
 public:
  jthread() = default;
  // Starts the thread at once; throws ThreadStartError when it cannot be started.
  explicit jthread(std::function<void(stop_token)> body);
  jthread(jthread&& other) noexcept = default;
  jthread& operator=(jthread&& other) noexcept;
  jthread(const jthread&) = delete;
  jthread& operator=(const jthread&) = delete;
  ~jthread();

  // True when this call set the flag (false when it was set already or there is none).
  bool request_stop() noexcept;
  bool joinable() const noexcept { return thread_ && thread_->joinable(); }
  // Joins a joinable thread; on the thread itself it detaches instead of
  // deadlocking. In a forked child, a thread started by the parent is not
  // there to join: its handle is let go without a join.
  void join() noexcept;

 private:
  void stopAndJoin() noexcept;

  std::shared_ptr<std::atomic<bool>> flag_;
  // Held by pointer so that a forked child can let go of a parent's thread
  // without destroying a joinable std::thread.
  std::unique_ptr<std::thread> thread_;
  std::uint64_t ownerGeneration_ = 0;  // the fork generation of the process that started the thread
};

}  // namespace compat

// Thrown when the system refuses a new thread; what() is "thread constructor failed".
class ThreadStartError : public std::system_error {
 public:
  explicit ThreadStartError(std::error_code code) : std::system_error(code) {}
  const char* what() const noexcept override;
};

class ThreadManager;

// Move-only handle of a scoped daemon. Resetting, destroying or overwriting an
// active handle stops and joins its daemon. It must not be destroyed on the
// daemon's own thread. A handle that a forked child inherited is not active
// there (its daemon runs only in the parent); resetting it takes the parent's
// entry out of the child's manager without a join.
class DaemonHandle {
 public:
  DaemonHandle() = default;
  DaemonHandle(ThreadManager* manager, std::uint64_t id)
      : manager_(manager), id_(id), ownerGeneration_(foundation::forkGeneration()) {}
  DaemonHandle(DaemonHandle&& other) noexcept;
  DaemonHandle& operator=(DaemonHandle&& other) noexcept;
  DaemonHandle(const DaemonHandle&) = delete;
  DaemonHandle& operator=(const DaemonHandle&) = delete;
  ~DaemonHandle() { reset(); }

  void reset() noexcept;
  bool active() const noexcept { return names() && ownerGeneration_ == foundation::forkGeneration(); }
  std::uint64_t id() const noexcept { return id_; }

 private:
  // Names a daemon of this process or of an ancestor.
  bool names() const noexcept { return manager_ != nullptr && id_ != 0; }

  ThreadManager* manager_ = nullptr;
  std::uint64_t id_ = 0;
  std::uint64_t ownerGeneration_ = 0;  // the fork generation of the process that started the daemon
};

struct DaemonEntry {
  std::uint64_t id = 0;  // 0 for persistent daemons
  std::string name;
  compat::jthread thread;
};

class ThreadManager {
 public:
  using DaemonFunction = std::function<void(compat::stop_token)>;

  // This module's manager, created on first use and shut down at process exit.
  static ThreadManager& instance();

  ThreadManager() = default;
  ~ThreadManager();
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;

  // Returns an empty handle (and warns) after shutdown. An empty fn throws
  // std::invalid_argument; a thread that cannot start throws ThreadStartError.
  DaemonHandle add_daemon(std::string name, DaemonFunction fn);
  void add_persistent_daemon(std::string name, DaemonFunction fn);

  // Stops and joins the first daemon with this id; unknown ids are ignored.
  void stop_by_id(std::uint64_t id);
  void shutdown();
  std::size_t daemon_count() const;

 private:
  // Fork handlers, registered when the module is loaded.
  static void lockInstanceForFork();
  static void unlockInstanceAfterFork();
  static const int forkHandlersRegistered_;

  mutable std::mutex mutex_;
  std::vector<DaemonEntry> daemons_;
  std::uint64_t nextId_ = 1;
  bool shutDown_ = false;
};

}  // namespace libtvo::threading
