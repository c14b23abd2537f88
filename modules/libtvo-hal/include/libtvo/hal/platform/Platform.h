#pragma once
// Platform-level services of the bundle the library is built against: the
// health probe of the robot controller's parts, the bundle's odometry and the
// coprocessor's chassis velocity loop. In the mock bundle nothing is measured:
// every component is healthy unless a test forces it to fail.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace libtvo::kinematics {
class IKinematics;
}

namespace libtvo::odometry {
class IOdometry;
}

namespace libtvo::hal::platform {

enum class Component : std::uint8_t {
  STM32_BRIDGE = 0,
  IMU = 1,
  MOTORS = 2,
};

// "stm32_bridge", "imu", "motors"; "unknown" for any other value.
const char* toString(Component component);

struct ComponentStatus {
  Component component = Component::STM32_BRIDGE;
  bool ok = false;
  std::string detail;  // may be empty
};

struct ProbeResult {
  bool ok = true;
  std::vector<ComponentStatus> components;  // in probe order

  std::vector<ComponentStatus> failedComponents() const;
  // "Platform probe: OK|FAILED" and one "  - name: ok|FAIL[ (detail)]" line per entry.
  std::string summary() const;
};

struct ProbeOptions {
  int stm32_timeout_ms = 1500;
  int imu_timeout_ms = 1500;
  int motor_timeout_ms = 500;
  bool require_stm32 = true;
  bool require_imu = true;
  bool require_motors = false;
};

// A required component failed; the message is the result's summary.
class ProbeFailedError : public std::runtime_error {
 public:
  explicit ProbeFailedError(ProbeResult result);
  ~ProbeFailedError() override;

  const ProbeResult& result() const { return result_; }

 private:
  ProbeResult result_;
};

class Platform {
 public:
  Platform() = delete;

  static ProbeResult probe(const ProbeOptions& options = {});
  // Logs the outcome; throws ProbeFailedError when a required component failed.
  static void requireHealthy(const ProbeOptions& options = {});
  // Forces (or clears) a mock failure of one component; other values are ignored.
  static void setMockProbeFailure(Component component, bool fail);
  static void clearMockProbeFailures();

  // The bundle's odometry: a new object on every call, keeping kinematics alive.
  static std::shared_ptr<odometry::IOdometry> createOdometry(std::shared_ptr<kinematics::IKinematics> kinematics);
  // The mock bundle has no chassis velocity loop: returns false.
  static bool commandChassisVelocity(float vx, float vy, float wz);
};

}  // namespace libtvo::hal::platform
