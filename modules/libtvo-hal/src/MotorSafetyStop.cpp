// Compiled into each module that carries motor code (a module-local static
// library), so every such module has its own state below. The signal handler
// only records the signal; the watcher thread does the real work.
#include <libtvo/hal/motor/MotorSafetyStop.h>

#include <libtvo/hal/motor/Motor.h>

#include <libtvo/foundation/NoDestructor.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace libtvo::hal::motor {
namespace {

using namespace std::chrono_literals;

constexpr auto kWatchPeriod = 5ms;
constexpr int kWatchedSignals[] = {SIGINT, SIGTERM};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

constinit std::atomic<bool> gInstalled{false};
constinit std::atomic<bool> gRunning{false};
// Claimed by whichever path turns the motors off first.
constinit std::atomic<bool> gMotorsOff{false};
constinit std::atomic<int> gPendingSignal{0};
// Set once nobody is left to act on a recorded signal: from then on the handler
// behaves like the default action instead of swallowing the signal.
constinit std::atomic<bool> gHandlerOrphaned{false};
constinit std::atomic<bool> gShutDown{false};
// A forked child has no watcher thread, only a copy of its handle.
constinit std::atomic<bool> gForkedChild{false};

// Never destroyed: a handle that cannot be joined (in a forked child) must not
// end the process from a static destructor.
std::thread& watcherThread() {
  static foundation::NoDestructor<std::thread> thread;
  return thread.get();
}

void turnMotorsOffOnce() {
  if (!gMotorsOff.exchange(true)) {
    Motor::disableAll();
  }
}

void setAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

// Only async-signal-safe calls: atomics, sigaction and raise.
void endBySignal(int signal) {
  setAction(signal, SIG_DFL);
  raise(signal);
}

void onSignal(int signal) {
  if (gHandlerOrphaned.load()) {
    endBySignal(signal);
    return;
  }
  gPendingSignal.store(signal);
}

void watch() {
  // Signals must reach this thread when it raises one again.
  sigset_t watched;
  sigemptyset(&watched);
  for (const int signal : kWatchedSignals) {
    sigaddset(&watched, signal);
  }
  pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);

  while (gRunning.load()) {
    if (const int signal = gPendingSignal.load(); signal != 0) {
      turnMotorsOffOnce();
      endBySignal(signal);
      return;
    }
    std::this_thread::sleep_for(kWatchPeriod);
  }
}

// Gives a signal its default action back unless another module's handler has
// been installed over ours since (that module then answers for it).
void restoreDefaultIfOurs(int signal) {
  struct sigaction current {};
  if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == &onSignal) {
    setAction(signal, SIG_DFL);
  }
}

void exitHookA() { turnMotorsOffOnce(); }

void exitHookB() { shutdownMotorSafetyStop(); }

void onForkChild() {
  gForkedChild.store(true);
  gRunning.store(false);
  gHandlerOrphaned.store(true);
}

}  // namespace

void installMotorSafetyStop() {
  if (gInstalled.exchange(true)) {
    return;
  }
  gRunning.store(true);
  std::atexit(exitHookA);
  for (const int signal : kWatchedSignals) {
    setAction(signal, &onSignal);
  }
  try {
    watcherThread() = std::thread(watch);
  } catch (const std::system_error& error) {
    gRunning.store(false);
    gHandlerOrphaned.store(true);
    for (const int signal : kWatchedSignals) {
      restoreDefaultIfOurs(signal);
    }
    throw std::system_error(error.code(), "thread constructor failed");
  }
  pthread_atfork(nullptr, nullptr, onForkChild);
  std::atexit(exitHookB);
}

void shutdownMotorSafetyStop() {
  if (!gInstalled.load() || gShutDown.exchange(true)) {
    return;
  }
  gRunning.store(false);
  if (!gForkedChild.load() && watcherThread().joinable()) {
    watcherThread().join();
  }
  turnMotorsOffOnce();
  gHandlerOrphaned.store(true);
  for (const int signal : kWatchedSignals) {
    restoreDefaultIfOurs(signal);
  }
  // A signal recorded after the watcher's last look has not been acted on yet.
  if (const int signal = gPendingSignal.load(); signal != 0) {
    endBySignal(signal);
  }
}

}  // namespace libtvo::hal::motor
