#include <libtvo/hal/PortRegistry.h>

#include <libtvo/foundation/NoDestructor.h>

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace libtvo::hal {
namespace {

// The registries alive in the process, in the order they were built.
struct LiveRegistries {
  std::mutex mutex;
  std::vector<PortRegistry*> registries;
};

// Never destroyed: registries built as statics unregister while statics unwind.
LiveRegistries& liveRegistries() {
  static foundation::NoDestructor<LiveRegistries> live;
  return live.get();
}

}  // namespace

PortRegistry::PortRegistry() {
  // Once, when the first registry is built (the process-wide ones are built
  // when the library is loaded). Registration fails only without memory; forks
  // then go on as before.
  [[maybe_unused]] static const int forkHandlersRegistered =
      ::pthread_atfork(&PortRegistry::lockAllForFork, &PortRegistry::unlockAllAfterFork,
                       &PortRegistry::unlockAllAfterFork);
  LiveRegistries& live = liveRegistries();
  const std::lock_guard lock(live.mutex);
  live.registries.push_back(this);
}

PortRegistry::~PortRegistry() {
  LiveRegistries& live = liveRegistries();
  const std::lock_guard lock(live.mutex);
  std::erase(live.registries, this);
}

// A registry's lock is held only for one set operation and never together with
// another lock, so the forking thread waits for each one briefly at most.
void PortRegistry::lockAllForFork() {
  LiveRegistries& live = liveRegistries();
  live.mutex.lock();
  for (PortRegistry* registry : live.registries) {
    registry->mutex_.lock();
  }
}

// The same in the parent and in the child: the forking thread is the holder on
// both sides, and a plain mutex is released by any thread.
void PortRegistry::unlockAllAfterFork() {
  LiveRegistries& live = liveRegistries();
  std::for_each(live.registries.rbegin(), live.registries.rend(),
                [](PortRegistry* registry) { registry->mutex_.unlock(); });
  live.mutex.unlock();
}

void requirePortInRange(int port, unsigned highest) {
  if (static_cast<unsigned>(port) > highest) {
    throw std::out_of_range(kPortOutOfRangeMessage);
  }
}

bool PortRegistry::insert(int port) {
  std::lock_guard lock(mutex_);
  return ports_.insert(port).second;
}

void PortRegistry::erase(int port) {
  std::lock_guard lock(mutex_);
  ports_.erase(port);
}

bool PortRegistry::contains(int port) const {
  std::lock_guard lock(mutex_);
  return ports_.contains(port);
}

}  // namespace libtvo::hal
