#include <libtvo/drive/MotorAdapter.h>

#include "control_period.h"

#include <libtvo/foundation/log.h>
#include <libtvo/hal/motor/IMotor.h>
#include <mervak/SpeedModeContext.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

namespace libtvo::drive {
namespace {

constexpr const char* kLogSource = "modules/libtvo-drive/src/motor_adapter";

// Motor velocity commands count encoder ticks per 1/200 s.
constexpr double kCommandRateHz = 200.0;
// An encoder step of more than five wheel revolutions is a glitch, not motion.
constexpr double kPlausibleRevolutions = 5.0;
constexpr double kFallbackPlausibleTicks = 500000.0;

// Wheel speed to the motor's command unit, rounded half away from zero. Huge and
// infinite speeds saturate to the int range; NaN commands nothing.
int velocityCommand(double w_ref, double ticksToRad) {
  if (!(ticksToRad > 0.0)) {
    return 0;
  }
  const double ticks = std::round(w_ref / (kCommandRateHz * ticksToRad));
  if (std::isnan(ticks)) {
    return 0;
  }
  constexpr double kMax = std::numeric_limits<int>::max();
  constexpr double kMin = std::numeric_limits<int>::min();
  if (ticks >= kMax) {
    return std::numeric_limits<int>::max();
  }
  if (ticks <= kMin) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(ticks);
}

double plausibleTicks(double ticksToRad) {
  return ticksToRad > 0.0 ? std::trunc(2.0 * std::numbers::pi * kPlausibleRevolutions / ticksToRad)
                          : kFallbackPlausibleTicks;
}

}  // namespace

MotorAdapter::MotorAdapter(hal::motor::IMotor* motor) : motor_(motor) {
  if (motor_ == nullptr) {
    log::warn(kLogSource, "MotorAdapter constructed with null motor pointer");
  }
}

void MotorAdapter::setVelocity(double w_ref, double dt, bool* saturated) {
  if (saturated != nullptr) {
    *saturated = false;
  }
  if (motor_ == nullptr) {
    return;
  }
  motor_->setVelocity(velocityCommand(w_ref, motor_->getCalibration().ticks_to_rad));
  // In speed mode back-EMF measurement is off and the encoder must not be read.
  if (!foundation::SpeedModeContext::instance().isSpeedModeEnabled()) {
    updateEncoderVelocity(dt);
  }
}

void MotorAdapter::updateEncoderVelocity(double dt) {
  // Without a usable period the reading is skipped and the filter keeps its state.
  if (motor_ == nullptr || !detail::isControlPeriod(dt)) {
    return;
  }
  const long long current = motor_->getPosition();
  if (!hasBaseline_) {
    prevTicks_ = current;
    hasBaseline_ = true;
    return;
  }
  const long long delta = current - prevTicks_;
  const auto& calibration = motor_->getCalibration();
  const double ticksToRad = calibration.ticks_to_rad;
  // Compared in double: a tiny ticks_to_rad gives a limit beyond any integer type.
  if (static_cast<double>(std::llabs(delta)) > plausibleTicks(ticksToRad)) {
    log::warn(kLogSource,
              "MotorAdapter::updateEncoderVelocity port={} implausible delta {} ticks (prev={}, cur={}) — "
              "resyncing baseline",
              motor_->getPort(), delta, prevTicks_, current);
    prevTicks_ = current;
    velocity_ = 0.0;
    return;
  }
  prevTicks_ = current;
  const double raw = ticksToRad * static_cast<double>(delta) / dt;
  // A speed that is not finite (from a ticks_to_rad that is not finite) is treated
  // like an implausible jump, so the filter never holds it.
  if (!std::isfinite(raw)) {
    velocity_ = 0.0;
    return;
  }
  double alpha = calibration.vel_lpf_alpha;
  if (alpha < 0.0) {
    alpha = 0.0;
  } else if (alpha > 1.0) {
    alpha = 1.0;
  }
  velocity_ = alpha * raw + (1.0 - alpha) * velocity_;
}

void MotorAdapter::brake() {
  if (motor_ != nullptr) {
    motor_->brake();
  }
}

void MotorAdapter::resetEncoderTracking() {
  hasBaseline_ = false;
  velocity_ = 0.0;
}

}  // namespace libtvo::drive
