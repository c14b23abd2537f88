#include <libtvo/localization/FairMutex.h>

#include <libtvo/foundation/NoDestructor.h>

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace libtvo::localization {
namespace {

// The FairMutex objects alive in the process, in the order they were built.
struct LiveFairMutexes {
  std::mutex mutex;
  std::vector<FairMutex*> all;
};

LiveFairMutexes& liveFairMutexes() {
  static foundation::NoDestructor<LiveFairMutexes> live;
  return live.get();
}

}  // namespace

// Registered when the module is loaded, never while a first use runs: a fork
// waits for registrations, and a child must not inherit a first use that never
// ends. A service reads its odometry, which takes the mock platform's locks,
// while it holds its FairMutex; the platform registers its handlers when its
// library loads, before this module, and prepare handlers run in the reverse
// order of registration, so the FairMutex is taken first, as the service takes
// it. Registration fails only without memory; forks then go on as before.
const int FairMutex::forkHandlersRegistered_ =
    ::pthread_atfork(&FairMutex::holdAllForFork, &FairMutex::releaseAllInParent, &FairMutex::releaseAllInChild);

FairMutex::FairMutex() {
  LiveFairMutexes& live = liveFairMutexes();
  const std::lock_guard lock(live.mutex);
  live.all.push_back(this);
}

FairMutex::~FairMutex() {
  LiveFairMutexes& live = liveFairMutexes();
  const std::lock_guard lock(live.mutex);
  std::erase(live.all, this);
}

// The holders of a service's lock (a tick, a caller reading the estimate) do a
// bounded piece of native work and never wait for the interpreter lock, which
// the forking thread may hold; two of them are never held together.
void FairMutex::holdAllForFork() {
  LiveFairMutexes& live = liveFairMutexes();
  live.mutex.lock();
  for (FairMutex* fair : live.all) {
    fair->holdForFork();
  }
}

void FairMutex::releaseAllInParent() {
  LiveFairMutexes& live = liveFairMutexes();
  std::for_each(live.all.rbegin(), live.all.rend(), [](FairMutex* fair) { fair->releaseInParent(); });
  live.mutex.unlock();
}

void FairMutex::releaseAllInChild() {
  LiveFairMutexes& live = liveFairMutexes();
  std::for_each(live.all.rbegin(), live.all.rend(), [](FairMutex* fair) { fair->releaseInChild(); });
  live.mutex.unlock();
}

// Its turn, and then the inner mutex, so that no other thread is halfway
// through taking a ticket or handing on the turn at the fork.
void FairMutex::holdForFork() {
  lock();
  mutex_.lock();
}

void FairMutex::releaseInParent() {
  mutex_.unlock();
  unlock();
}

// The child has only the forking thread, which holds the turn. Threads that
// queued behind it meanwhile are not in the child: their tickets are dropped
// rather than served. The condition variable may have been mid-notify or have
// had those threads as waiters, so the child gets a fresh one (the old one is
// not destroyed: destroying it would wait for waiters that never come).
void FairMutex::releaseInChild() {
  nowServing_ = nextTicket_;
  std::construct_at(&turnChanged_);
  mutex_.unlock();
}

}  // namespace libtvo::localization
