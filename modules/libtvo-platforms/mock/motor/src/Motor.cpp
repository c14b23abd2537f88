// The mock bundle's side of libtvo::hal::motor::Motor: every command becomes a
// call on the process-wide mock platform. Built into tvo_hal.
#include <libtvo/hal/motor/Motor.h>

#include "saturating_cast.h"

#include <libtvo/foundation/log.h>
#include <mervak/SpeedModeContext.h>
#include <platform/mock/core/MockPlatform.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace libtvo::hal::motor {
namespace {

constexpr const char* kLogSource = "modules/libtvo-platforms/mock/motor/src/Motor";
// disableAll switches off this many slots, ports 0 through 3, whether or not a Motor object exists
// for them.
constexpr std::uint8_t kPlatformMotorSlots = 4;
// This floor keeps the time constant positive, so the exponent in getBemf never divides by zero.
constexpr double kMinimumTau = 1e-6;

using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;

// This is a plain narrowing cast. port_ fits in uint8_t only because the constructor ran
// requirePortInRange on it.
std::uint8_t platformPort(int port) { return static_cast<std::uint8_t>(port); }

}  // namespace

Motor::Motor(int port, bool inverted, const foundation::MotorCalibration& calibration)
    : port_(port), inverted_(inverted), calibration_(calibration) {
  // The calibration is validated first, so a bad one throws before the port is registered or the
  // platform is touched.
  validateCalibration(calibration_);
  requirePortInRange(port, kHighestPort);
  registerMotorPort(port);
  MockPlatform::instance().init();
  libtvo::log::info(kLogSource, "Mock Motor ctor port={} inverted={}", port_, inverted_);
  // Gains are stored only when the calibration carries a PID entry. Otherwise the stored gains are
  // left as they were.
  if (const auto& pid = calibration_.pid) {
    setFirmwarePidGains(static_cast<float>(pid->kp), static_cast<float>(pid->ki), static_cast<float>(pid->kd));
  }
}

void Motor::setSpeed(int percent) {
  if (percent < -100 || percent > 100) {
    throw std::out_of_range(kSpeedOutOfRangeMessage);
  }
  MotorDir direction = MotorDir::OFF;
  if (percent != 0) {
    // The direction is the sign of percent flipped by inverted_. For example, -30 with inverted_
    // true gives (false != true), which is FORWARD.
    direction = (percent > 0) != inverted_ ? MotorDir::FORWARD : MotorDir::REVERSE;
  }
  // The duty scales percent to 0..400. For example, -30 gives 120. The range check above caps it
  // at 400.
  const auto duty = static_cast<std::uint32_t>(std::abs(percent) * 4);
  libtvo::log::debug(kLogSource, "Mock Motor port={} setSpeed percent={} dir={} duty={} inverted={}", port_, percent,
                     static_cast<int>(direction), duty, inverted_);
  MockPlatform::instance().setMotor(platformPort(port_), direction, duty);
}

void Motor::setVelocity(int velocity) {
  libtvo::log::debug(kLogSource, "Mock Motor port={} setVelocity={} inverted={}", port_, velocity, inverted_);
  // Restarting the clock makes the simulated back-EMF curve rise again from zero after every new
  // velocity command.
  if (simulatedBemfActive_) {
    simulatedStart_ = std::chrono::steady_clock::now();
  }
  // Inversion flips the sign through detail::negateSaturating rather than plain unary minus.
  MockPlatform::instance().setMotorVelocity(platformPort(port_),
                                            inverted_ ? detail::negateSaturating(velocity) : velocity);
}

// Only logs. No position move reaches the mock platform.
void Motor::moveToPosition(int velocity, int goal_position) {
  libtvo::log::debug(kLogSource, "Mock Motor port={} moveToPosition vel={} goal={}", port_, velocity, goal_position);
}

void Motor::moveRelative(int velocity, int delta_position) {
  libtvo::log::debug(kLogSource, "Mock Motor port={} moveRelative vel={} delta={}", port_, velocity, delta_position);
}

int Motor::getPosition() const {
  // The SpeedModeContext check runs before the platform is queried.
  foundation::SpeedModeContext::instance().assertBemfAvailable("Motor::getPosition");
  return MockPlatform::instance().getMotorPosition(platformPort(port_));
}

int Motor::getBemf() const {
  if (simulatedBemfActive_) {
    // t is the number of seconds since the last setVelocity or setSimulatedBemfResponse.
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - simulatedStart_).count();
    // This is a first-order rise toward the steady state. For example, with steady state 100, tau
    // 0.5 s and t 0.5 s, it gives 100*(1-e^-1) = 63.2, which rounds to 63.
    const double value =
        simulatedSteadyState_ * (1.0 - std::exp(-t / std::max(simulatedTau_, kMinimumTau)));
    return detail::truncateToInt(std::round(value));
  }
  return detail::truncateToInt(MockPlatform::instance().getBemf(platformPort(port_)));
}

// This always reports done, because the position moves above issue no motion.
bool Motor::isDone() const { return true; }

// On the mock, brake and off send the same OFF command with zero duty.
void Motor::brake() {
  MockPlatform::instance().setMotor(platformPort(port_), MotorDir::OFF, 0);
  libtvo::log::info(kLogSource, "Mock Motor port={} brake", port_);
}

void Motor::off() {
  MockPlatform::instance().setMotor(platformPort(port_), MotorDir::OFF, 0);
  libtvo::log::info(kLogSource, "Mock Motor port={} off", port_);
}

void Motor::resetPositionCounter() { libtvo::log::debug(kLogSource, "Mock Motor port={} resetPositionCounter", port_); }

void Motor::setCalibration(const foundation::MotorCalibration& calibration) {
  validateCalibration(calibration);
  calibration_ = calibration;
  if (const auto& pid = calibration_.pid) {
    setFirmwarePidGains(static_cast<float>(pid->kp), static_cast<float>(pid->ki), static_cast<float>(pid->kd));
  }
  libtvo::log::info(kLogSource, "Mock Motor port={} setCalibration ticks_to_rad={}", port_, calibration_.ticks_to_rad);
}

// The mock has no firmware to send the gains to: they are only kept.
void Motor::setFirmwarePidGains(float kp, float ki, float kd) {
  firmwareKp_ = kp;
  firmwareKi_ = ki;
  firmwareKd_ = kd;
  libtvo::log::info(kLogSource, "Mock Motor port={} setFirmwarePidGains kp={} ki={} kd={}", port_, kp, ki, kd);
}

void Motor::getLastFirmwarePidGains(float& kp, float& ki, float& kd) const {
  kp = firmwareKp_;
  ki = firmwareKi_;
  kd = firmwareKd_;
}

void Motor::setSimulatedBemfResponse(int steady_state, double tau) {
  // fmax drops a NaN tau in favour of the floor.
  simulatedTau_ = std::fmax(tau, kMinimumTau);
  simulatedSteadyState_ = steady_state;
  // Resetting the start restarts the curve from zero, so getBemf reads 0 immediately after this
  // call.
  simulatedStart_ = std::chrono::steady_clock::now();
  simulatedBemfActive_ = true;
  libtvo::log::info(kLogSource, "Mock Motor port={} setSimulatedBemfResponse ss={} tau={}s", port_, steady_state,
                    simulatedTau_);
}

void Motor::clearSimulatedBemfResponse() {
  simulatedBemfActive_ = false;
  libtvo::log::info(kLogSource, "Mock Motor port={} clearSimulatedBemfResponse", port_);
}

void Motor::disableAll() {
  auto& platform = MockPlatform::instance();
  for (std::uint8_t port = 0; port < kPlatformMotorSlots; ++port) {
    platform.setMotor(port, MotorDir::OFF, 0);
  }
  libtvo::log::info(kLogSource, "Mock Motor disableAll executed");
}

// Motors need no re-enabling on the mock. Only a log line is written.
void Motor::enableAll() { libtvo::log::info(kLogSource, "Mock Motor enableAll executed (no-op on mock)"); }

}  // namespace libtvo::hal::motor
