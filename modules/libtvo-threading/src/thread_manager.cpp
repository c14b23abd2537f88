#include <libtvo/threading/ThreadManager.h>

#include <libtvo/foundation/log.h>

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace libtvo::threading {
namespace {

constexpr const char* kLogSource = "modules/libtvo-threading/src/thread_manager";
constexpr const char* kThreadStartFailed = "thread constructor failed";

// Set once the module's manager is being destroyed (at process exit).
std::atomic<bool> moduleManagerGone{false};

// The manager whose lock the prepare handler took. Forks run their handlers one
// fork at a time, so only the forking thread touches it.
ThreadManager* managerHeldForFork = nullptr;

void requireBody(const ThreadManager::DaemonFunction& fn) {
  if (!fn) {
    throw std::invalid_argument("ThreadManager: daemon function is empty");
  }
}

}  // namespace

namespace compat {

jthread::jthread(std::function<void(stop_token)> body)
    : flag_(std::make_shared<std::atomic<bool>>(false)), ownerGeneration_(foundation::forkGeneration()) {
  try {
    thread_ = std::make_unique<std::thread>(std::move(body), stop_token(flag_));
  } catch (const std::system_error& failure) {
    throw ThreadStartError(failure.code());
  }
}

jthread& jthread::operator=(jthread&& other) noexcept {
  if (this != &other) {
    stopAndJoin();
    flag_ = std::move(other.flag_);
    thread_ = std::move(other.thread_);
    ownerGeneration_ = other.ownerGeneration_;
  }
  return *this;
}

jthread::~jthread() { stopAndJoin(); }

bool jthread::request_stop() noexcept {
  if (!flag_) {
    return false;
  }
  bool expected = false;
  return flag_->compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void jthread::join() noexcept {
  if (!joinable()) {
    return;
  }
  if (ownerGeneration_ != foundation::forkGeneration()) {
    // A forked child's copy of a parent's thread: the thread did not come
    // along, and the system may already have handed its handle to a thread
    // the child started since, so neither a join nor a detach is safe. The
    // handle is let go, never destroyed (destroying it while joinable ends
    // the process).
    (void)thread_.release();
    return;
  }
  if (thread_->get_id() == std::this_thread::get_id()) {
    // A daemon that stops itself cannot join itself; its stop flag is set and
    // it is on its way out, so let it finish on its own.
    thread_->detach();
    return;
  }
  thread_->join();
}

void jthread::stopAndJoin() noexcept {
  if (joinable()) {
    request_stop();
    join();
  }
}

}  // namespace compat

const char* ThreadStartError::what() const noexcept { return kThreadStartFailed; }

DaemonHandle::DaemonHandle(DaemonHandle&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)),
      id_(std::exchange(other.id_, 0)),
      ownerGeneration_(other.ownerGeneration_) {}

DaemonHandle& DaemonHandle::operator=(DaemonHandle&& other) noexcept {
  if (this != &other) {
    reset();
    manager_ = std::exchange(other.manager_, nullptr);
    id_ = std::exchange(other.id_, 0);
    ownerGeneration_ = other.ownerGeneration_;
  }
  return *this;
}

// An inherited handle's entry is taken out as well, so that the child's
// manager no longer lists a daemon the child does not have; its thread is let
// go of without a join (see compat::jthread::join).
void DaemonHandle::reset() noexcept {
  if (names()) {
    manager_->stop_by_id(id_);
  }
  manager_ = nullptr;
  id_ = 0;
}

ThreadManager& ThreadManager::instance() {
  // Tells the fork handlers, under its lock, that it is going (at exit).
  struct ModuleManager final : ThreadManager {
    ModuleManager() = default;
    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;
    ~ModuleManager() {
      const std::lock_guard lock(mutex_);
      moduleManagerGone.store(true);
    }
  };
  static ModuleManager manager;
  return manager;
}

// Registered when the module is loaded, never while a first use runs: a fork
// waits for registrations, and a child must not inherit a first use that never
// ends. The manager logs while it holds its lock; the logging core registers
// its handlers when its library loads, before this module, and prepare handlers
// run in the reverse order, so this lock is taken first, as here. Registration
// fails only without memory; forks then go on as before.
const int ThreadManager::forkHandlersRegistered_ =
    ::pthread_atfork(&ThreadManager::lockInstanceForFork, &ThreadManager::unlockInstanceAfterFork,
                     &ThreadManager::unlockInstanceAfterFork);

ThreadManager::~ThreadManager() { shutdown(); }

// A manager that does not exist yet is built first (an empty manager, which
// changes nothing), so that a first use on another thread cannot take its lock
// unseen between a look and the fork. The lock is held only to change the
// daemon list (starting a thread and logging included), never while joining,
// so the forking thread waits briefly.
void ThreadManager::lockInstanceForFork() {
  if (moduleManagerGone.load()) {
    return;
  }
  ThreadManager& manager = instance();
  manager.mutex_.lock();
  if (moduleManagerGone.load()) {
    manager.mutex_.unlock();  // its destruction began meanwhile
    return;
  }
  managerHeldForFork = &manager;
}

// The same in the parent and in the child: the forking thread is the holder on
// both sides, and a plain mutex is released by any thread.
void ThreadManager::unlockInstanceAfterFork() {
  if (ThreadManager* manager = std::exchange(managerHeldForFork, nullptr)) {
    manager->mutex_.unlock();
  }
}

DaemonHandle ThreadManager::add_daemon(std::string name, DaemonFunction fn) {
  requireBody(fn);
  std::lock_guard lock(mutex_);
  if (shutDown_) {
    log::warn(kLogSource, "ThreadManager: refusing to start daemon '{}' after shutdown", name);
    return {};
  }
  const std::uint64_t id = nextId_++;
  log::debug(kLogSource, "ThreadManager: starting scoped daemon '{}' (id={})", name, id);
  compat::jthread thread(std::move(fn));
  daemons_.push_back(DaemonEntry{id, std::move(name), std::move(thread)});
  return DaemonHandle(this, id);
}

void ThreadManager::add_persistent_daemon(std::string name, DaemonFunction fn) {
  requireBody(fn);
  std::lock_guard lock(mutex_);
  if (shutDown_) {
    log::warn(kLogSource, "ThreadManager: refusing to start persistent daemon '{}' after shutdown", name);
    return;
  }
  log::debug(kLogSource, "ThreadManager: starting persistent daemon '{}'", name);
  compat::jthread thread(std::move(fn));
  daemons_.push_back(DaemonEntry{0, std::move(name), std::move(thread)});
}

void ThreadManager::stop_by_id(std::uint64_t id) {
  DaemonEntry stopped;
  {
    std::lock_guard lock(mutex_);
    const auto found =
        std::find_if(daemons_.begin(), daemons_.end(), [id](const DaemonEntry& entry) { return entry.id == id; });
    if (found == daemons_.end()) {
      return;
    }
    stopped = std::move(*found);
    daemons_.erase(found);
  }
  // Joined outside the lock: the daemon may still call into this manager.
  log::debug(kLogSource, "ThreadManager: stopping scoped daemon '{}' (id={})", stopped.name, stopped.id);
  stopped.thread.request_stop();
  stopped.thread.join();
}

void ThreadManager::shutdown() {
  std::vector<DaemonEntry> taken;
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) {
      return;
    }
    shutDown_ = true;
    taken.swap(daemons_);
  }
  // Every daemon hears the stop before the first join, so slow ones wind down
  // in parallel; the joins then follow start order.
  for (auto& entry : taken) {
    entry.thread.request_stop();
  }
  for (auto& entry : taken) {
    if (entry.thread.joinable()) {
      log::debug(kLogSource, "ThreadManager: joining daemon '{}' (id={})", entry.name, entry.id);
      entry.thread.join();
    }
  }
}

std::size_t ThreadManager::daemon_count() const {
  std::lock_guard lock(mutex_);
  return daemons_.size();
}

}  // namespace libtvo::threading
