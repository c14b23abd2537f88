#include <libtvo/hal/platform/Platform.h>

#include <libtvo/foundation/NoDestructor.h>
#include <libtvo/foundation/log.h>
#include <libtvo/odometry/OdometryFactory.h>

#include <pthread.h>

#include <array>
#include <mutex>
#include <utility>

namespace libtvo::hal::platform {
namespace {

constexpr const char* kLogSource = "modules/libtvo-hal/src/Platform";
constexpr const char* kMockHealthy = "mock: ok";
constexpr const char* kMockForcedFailure = "mock: forced failure";

constexpr std::array<Component, 3> kProbeOrder{Component::STM32_BRIDGE, Component::IMU, Component::MOTORS};

// Forced failures of the mock probe, one flag per component, once per process.
// The forking thread holds its lock across fork() (fork handlers below), so a
// forked child never inherits it locked by a parent's thread that it lacks; the
// lock guards three flags and nothing else.
class MockProbeFailures {
 public:
  bool forced(Component component) {
    const std::lock_guard lock(mutex_);
    return flags_[static_cast<std::size_t>(component)];
  }

  void set(Component component, bool fail) {
    const auto index = static_cast<std::size_t>(component);
    if (index >= flags_.size()) {
      return;
    }
    const std::lock_guard lock(mutex_);
    flags_[index] = fail;
  }

  void clear() {
    const std::lock_guard lock(mutex_);
    flags_.fill(false);
  }

  // Fork handlers.
  static void lockForFork();
  static void unlockAfterFork();

 private:
  std::mutex mutex_;
  std::array<bool, kProbeOrder.size()> flags_{};
};

MockProbeFailures& mockProbeFailures() {
  static foundation::NoDestructor<MockProbeFailures> failures;
  return *failures;
}

// A flag set that does not exist yet is built first (it is only three flags).
void MockProbeFailures::lockForFork() { mockProbeFailures().mutex_.lock(); }

// The same in the parent and in the child: the forking thread is the holder on
// both sides, and a plain mutex is released by any thread.
void MockProbeFailures::unlockAfterFork() { mockProbeFailures().mutex_.unlock(); }

// Registered when the library is loaded, never while a first use runs: a fork
// waits for registrations, and a child must not inherit a first use that never
// ends. Registration fails only without memory; forks then go on as before.
[[maybe_unused]] const int forkHandlersRegistered =
    ::pthread_atfork(MockProbeFailures::lockForFork, MockProbeFailures::unlockAfterFork,
                     MockProbeFailures::unlockAfterFork);

bool required(Component component, const ProbeOptions& options) {
  switch (component) {
    case Component::STM32_BRIDGE:
      return options.require_stm32;
    case Component::IMU:
      return options.require_imu;
    case Component::MOTORS:
      return options.require_motors;
  }
  return false;
}

}  // namespace

const char* toString(Component component) {
  switch (component) {
    case Component::STM32_BRIDGE:
      return "stm32_bridge";
    case Component::IMU:
      return "imu";
    case Component::MOTORS:
      return "motors";
  }
  return "unknown";
}

std::vector<ComponentStatus> ProbeResult::failedComponents() const {
  std::vector<ComponentStatus> failed;
  for (const auto& status : components) {
    if (!status.ok) {
      failed.push_back(status);
    }
  }
  return failed;
}

std::string ProbeResult::summary() const {
  std::string text = std::string("Platform probe: ") + (ok ? "OK" : "FAILED") + "\n";
  for (const auto& status : components) {
    text += std::string("  - ") + toString(status.component) + ": " + (status.ok ? "ok" : "FAIL");
    if (!status.detail.empty()) {
      text += " (" + status.detail + ")";
    }
    text += "\n";
  }
  return text;
}

ProbeFailedError::ProbeFailedError(ProbeResult result)
    : std::runtime_error(result.summary()), result_(std::move(result)) {}

ProbeFailedError::~ProbeFailedError() = default;

ProbeResult Platform::probe(const ProbeOptions& options) {
  ProbeResult result;
  for (const Component component : kProbeOrder) {
    const bool forced = mockProbeFailures().forced(component);
    result.components.push_back({component, !forced, forced ? kMockForcedFailure : kMockHealthy});
    if (forced && required(component, options)) {
      result.ok = false;
    }
  }
  return result;
}

void Platform::requireHealthy(const ProbeOptions& options) {
  ProbeResult result = probe(options);
  if (result.ok) {
    log::info(kLogSource, "[Platform] probe ok ({} components)", result.components.size());
    return;
  }
  log::error(kLogSource, "[Platform] probe failed:\n{}", result.summary());
  throw ProbeFailedError(std::move(result));
}

void Platform::setMockProbeFailure(Component component, bool fail) { mockProbeFailures().set(component, fail); }

void Platform::clearMockProbeFailures() { mockProbeFailures().clear(); }

std::shared_ptr<odometry::IOdometry> Platform::createOdometry(std::shared_ptr<kinematics::IKinematics> kinematics) {
  return odometry::createOdometry(std::move(kinematics));
}

bool Platform::commandChassisVelocity(float /*vx*/, float /*vy*/, float /*wz*/) { return false; }

}  // namespace libtvo::hal::platform
