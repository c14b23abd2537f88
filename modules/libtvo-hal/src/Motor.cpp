/*
 * Implements the motor's calibration checks, its port registry and its plain accessors.
 * validateCalibration throws on the first field that fails. Registration warns on a duplicate port
 * instead of refusing it. The destructor brakes the motor before it releases the port.
 */
#include <libtvo/hal/motor/Motor.h>

#include <libtvo/foundation/log.h>

#include <cmath>
#include <stdexcept>

namespace libtvo::hal::motor {
namespace {

constexpr const char* kLogSource = "modules/libtvo-hal/src/Motor";

constexpr const char* kTicksToRadMessage = "MotorCalibration: ticks_to_rad must be > 0";
constexpr const char* kVelLpfAlphaMessage = "MotorCalibration: vel_lpf_alpha must be in [0, 1]";
constexpr const char* kBemfOffsetMessage = "MotorCalibration: bemf_offset must be finite";
constexpr const char* kStaticFrictionMessage = "MotorCalibration: static_friction_pct must be finite and >= 0";
constexpr const char* kPidGainsMessage = "MotorCalibration: pid gains must be finite";

}  // namespace

PortRegistry Motor::registry_;

// Written so that NaN fails every range check.
void Motor::validateCalibration(const foundation::MotorCalibration& calibration) {
  if (!(calibration.ticks_to_rad > 0.0)) {
    throw std::invalid_argument(kTicksToRadMessage);
  }
  // Both ends are inclusive: an alpha of 0 or 1 passes and 1.0001 throws.
  if (!(calibration.vel_lpf_alpha >= 0.0 && calibration.vel_lpf_alpha <= 1.0)) {
    throw std::invalid_argument(kVelLpfAlphaMessage);
  }
  if (!std::isfinite(calibration.bemf_offset)) {
    throw std::invalid_argument(kBemfOffsetMessage);
  }
  // isfinite also rejects +infinity, which the < 0 test alone would let through. A friction of 0
  // passes.
  if (!std::isfinite(calibration.static_friction_pct) || calibration.static_friction_pct < 0.0) {
    throw std::invalid_argument(kStaticFrictionMessage);
  }
  // Gains are checked only when a pid is present, so an absent pid always passes.
  if (const auto& pid = calibration.pid;
      pid && !(std::isfinite(pid->kp) && std::isfinite(pid->ki) && std::isfinite(pid->kd))) {
    throw std::invalid_argument(kPidGainsMessage);
  }
}

Motor::~Motor() {
  libtvo::log::debug(kLogSource, "Destroying motor on port {}", port_);
  // The brake is sent while the port is still registered to this motor.
  brake();
  unregisterMotorPort(port_);
}

int Motor::getPort() const { return port_; }

bool Motor::isInverted() const { return inverted_; }

const foundation::MotorCalibration& Motor::getCalibration() const { return calibration_; }

void Motor::registerMotorPort(int port) {
  libtvo::log::debug(kLogSource, "Registering motor port {}", port);
  // Does not throw on a duplicate port; it only warns and keeps the existing entry.
  if (!registry_.insert(port)) {
    libtvo::log::warn(kLogSource, "Motor port {} is already in use!", port);
  }
}

void Motor::unregisterMotorPort(int port) {
  libtvo::log::debug(kLogSource, "Unregistering motor port {}", port);
  registry_.erase(port);
}

}  // namespace libtvo::hal::motor
