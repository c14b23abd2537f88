/*
 * Implements mecanum inverse and forward kinematics over four wheel adapters. A command becomes
 * per-wheel numerators, then rad/s after division by the wheel radius, then is optionally
 * desaturated, and is finally sent either as closed-loop adapter velocities or, in speed mode, as
 * rounded percent powers straight to the motors. estimateState reverses the same matrix from the
 * adapters' velocities. getStmOdometryConfig packs both directions per motor port, folding in the
 * velocity command gains. Every four-element array here uses the wheel order front-left,
 * front-right, back-left, back-right.
 */
#include <libtvo/kinematics/mecanum/MecanumKinematics.h>

#include <libtvo/foundation/log.h>
#include <libtvo/hal/motor/Motor.h>
#include <mervak/SpeedModeContext.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace libtvo::kinematics::mecanum {
namespace {

constexpr const char* kLogSource = "modules/libtvo-kinematics/models/mecanum/src/mecanum";

// Below this the command has no direction to scale by.
constexpr double kNegligible = 1e-9;
constexpr int kFullPercent = 100;

// Returns 0 for an all-zero array. A NaN never wins std::max against the running value, so it is
// skipped.
double largestMagnitude(const std::array<double, 4>& values) {
  double largest = 0.0;
  for (double v : values) {
    largest = std::max(largest, std::abs(v));
  }
  return largest;
}

// Half away from zero, as the motors' integer commands expect. A NaN wheel gets no
// power rather than an undefined one.
int roundToPercent(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  constexpr double kIntMax = std::numeric_limits<int>::max();
  constexpr double kIntMin = std::numeric_limits<int>::min();
  // Clamped in double before the cast because converting an out-of-range double to int is
  // undefined. For example, 2.5 rounds to 3 and -2.5 to -3.
  return static_cast<int>(std::clamp(std::round(value), kIntMin, kIntMax));
}

void requireMotor(const hal::motor::IMotor* motor, const char* message) {
  if (motor == nullptr) {
    throw std::invalid_argument(message);
  }
}

void requirePositive(double value, const char* message) {
  // Written as !(value > 0) so NaN fails along with zero and negatives.
  if (!(value > 0.0)) {
    throw std::invalid_argument(message);
  }
}

}  // namespace

// The checks run after every member is built; any failure throws std::invalid_argument and no
// object is created.
MecanumKinematics::MecanumKinematics(hal::motor::IMotor* front_left, hal::motor::IMotor* front_right,
                                     hal::motor::IMotor* back_left, hal::motor::IMotor* back_right,
                                     double wheelbase, double trackWidth, double wheelRadius,
                                     foundation::VelocityCommandGain gain)
    : wheelbase_(wheelbase),
      trackWidth_(trackWidth),
      wheelRadius_(wheelRadius),
      velocityCommandGain_(gain),
      frontLeft_(front_left),
      frontRight_(front_right),
      backLeft_(back_left),
      backRight_(back_right) {
  requireMotor(front_left, "front_left_motor cannot be null");
  requireMotor(front_right, "front_right_motor cannot be null");
  requireMotor(back_left, "back_left_motor cannot be null");
  requireMotor(back_right, "back_right_motor cannot be null");
  requirePositive(wheelbase, "wheelbase must be positive");
  requirePositive(trackWidth, "trackWidth must be positive");
  requirePositive(wheelRadius, "wheelRadius must be positive");
}

// Example: wheelbase 0.2 and track 0.3 give lever 0.25. Then v = (1, 0, 2) gives turn 0.5 and
// numerators {0.5, 1.5, 0.5, 1.5}, so the right wheels run faster for a counter-clockwise turn. A
// pure strafe vy = 1 gives {1, -1, -1, 1}.
MecanumKinematics::Wheels MecanumKinematics::inverseNumerators(const foundation::ChassisVelocity& v) const {
  const double turn = lever() * v.wz;
  return {v.vx + v.vy - turn, v.vx - v.vy + turn, v.vx - v.vy - turn, v.vx + v.vy + turn};
}

std::array<drive::MotorAdapter*, 4> MecanumKinematics::adapters() {
  return {&frontLeft_, &frontRight_, &backLeft_, &backRight_};
}

std::array<const drive::MotorAdapter*, 4> MecanumKinematics::adapters() const {
  return {&frontLeft_, &frontRight_, &backLeft_, &backRight_};
}

MotorCommands MecanumKinematics::applyCommand(const foundation::ChassisVelocity& cmd, double dt) {
  Wheels speeds = inverseNumerators(cmd);
  // The constructor guarantees wheelRadius_ is positive, so this never divides by zero.
  for (double& speed : speeds) {
    speed /= wheelRadius_;
  }

  bool saturated = false;
  const double largest = largestMagnitude(speeds);
  // Example: speeds {10, -20, 5, 0} with limit 15 scale by 0.75 to {7.5, -15, 3.75, 0}.
  if (maxWheelSpeed_ > 0.0 && largest > maxWheelSpeed_) {
    // Scale all wheels alike so that the direction of motion is kept.
    const double scale = maxWheelSpeed_ / largest;
    for (double& speed : speeds) {
      speed *= scale;
    }
    saturated = true;
    log::debug(kLogSource, "MecanumKinematics desaturated: scale={:.3f} (max_abs={:.2f}, limit={:.2f})", scale,
               largest, maxWheelSpeed_);
  }

  if (foundation::SpeedModeContext::instance().isSpeedModeEnabled()) {
    // Back-EMF is off: command percent power, the fastest wheel at full power.
    const double fastest = largestMagnitude(speeds);
    std::array<int, kWheels> percents{};
    // Below kNegligible every wheel gets 0. Example: speeds {4, -8, 2, 0} give fastest 8 and
    // percents {50, -100, 25, 0}.
    if (fastest >= kNegligible) {
      for (std::size_t i = 0; i < kWheels; ++i) {
        percents[i] = roundToPercent(std::clamp(speeds[i] * (kFullPercent / fastest), -100.0, 100.0));
      }
    }
    const auto wheels = adapters();
    for (std::size_t i = 0; i < kWheels; ++i) {
      wheels[i]->motor()->setSpeed(percents[i]);
    }
    // This branch reports saturated as false even when the speeds were scaled above.
    return {{speeds.begin(), speeds.end()}, false};
  }

  const auto wheels = adapters();
  for (std::size_t i = 0; i < kWheels; ++i) {
    wheels[i]->setVelocity(speeds[i], dt, nullptr);
  }
  return {{speeds.begin(), speeds.end()}, saturated};
}

foundation::ChassisVelocity MecanumKinematics::estimateState() const {
  const double fl = frontLeft_.getVelocity();
  const double fr = frontRight_.getVelocity();
  const double bl = backLeft_.getVelocity();
  const double br = backRight_.getVelocity();
  const double r = wheelRadius_;
  // Example: wheel speeds {2, 6, 2, 6} rad/s with r 0.25 and lever 0.25 give vx 0.25·16/4 = 1, vy
  // 0, and wz 0.25·8/(4·0.25) = 2, which recovers the inverse example's command.
  return {r * (fl + fr + bl + br) / 4.0, r * (fl - fr - bl + br) / 4.0,
          r * (-fl + fr - bl + br) / (4.0 * lever())};
}

void MecanumKinematics::hardStop() {
  for (auto* wheel : adapters()) {
    wheel->brake();
  }
}

void MecanumKinematics::resetEncoders() {
  for (auto* wheel : adapters()) {
    wheel->resetEncoderTracking();
  }
}

// Pointers are returned in wheel order; the objects stay owned by whoever built this instance.
std::vector<hal::motor::IMotor*> MecanumKinematics::getMotors() {
  return {frontLeft_.motor(), frontRight_.motor(), backLeft_.motor(), backRight_.motor()};
}

StmOdometryConfig MecanumKinematics::getStmOdometryConfig() {
  const double r = wheelRadius_;
  const double l = lever();
  const double gx = velocityCommandGain_.vx;
  const double gy = velocityCommandGain_.vy;
  const double gw = velocityCommandGain_.wz;
  // The inverse factors are rounded to single precision before the gain is applied.
  const auto single = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  const double invR = single(1.0 / r);
  const double lOverR = single(l / r);

  // Per wheel: the sign of the vy and the wz term in the kinematics.
  struct Signs {
    double vy;
    double wz;
  };
  // These signs also serve the forward rows because the forward matrix is the transpose of the
  // inverse up to scale, as estimateState shows.
  constexpr std::array<Signs, kWheels> kSigns{{{1.0, -1.0}, {-1.0, 1.0}, {-1.0, -1.0}, {1.0, 1.0}}};

  StmOdometryConfig config;
  const auto motors = getMotors();
  for (std::size_t i = 0; i < kWheels; ++i) {
    const hal::motor::IMotor* motor = motors[i];
    // Rows are placed by port, not wheel index, and unfilled ports stay zero. Two motors on one
    // port would overwrite each other's slot.
    const int port = motor->getPort();
    // The block has one slot per port 0 to 3; a motor elsewhere has no slot.
    if (port < 0 || port >= static_cast<int>(StmOdometryConfig::kPorts)) {
      continue;
    }
    const auto p = static_cast<std::size_t>(port);
    const Signs s = kSigns[i];
    const auto& calibration = motor->getCalibration();
    // Example for front-left with r 0.05 and l 0.25: fwd_vx 0.0125, fwd_vy 0.0125, fwd_wz -0.05,
    // and the inv row {20·gx, 20·gy, -5·gw}.
    config.fwd_vx[p] = static_cast<float>(r / 4.0);
    config.fwd_vy[p] = static_cast<float>(s.vy * r / 4.0);
    config.fwd_wz[p] = static_cast<float>(s.wz * r / (4.0 * l));
    config.ticks_to_rad[p] =
        static_cast<float>(motor->isInverted() ? -calibration.ticks_to_rad : calibration.ticks_to_rad);
    config.inv[p][0] = static_cast<float>(gx * invR);
    config.inv[p][1] = static_cast<float>(s.vy * gy * invR);
    config.inv[p][2] = static_cast<float>(s.wz * gw * lOverR);
    config.bemf_offset[p] = static_cast<float>(calibration.bemf_offset);
  }
  return config;
}

void MecanumKinematics::setVelocityCommandGains(double vx, double vy, double wz) {
  // Only getStmOdometryConfig reads these gains; applyCommand does not use them.
  velocityCommandGain_ = {vx, vy, wz};
  log::debug(kLogSource, "MecanumKinematics velocity command gains -> vx={:.4f} vy={:.4f} wz={:.4f}", vx, vy, wz);
}

std::array<double, 3> MecanumKinematics::getVelocityCommandGains() const {
  return {velocityCommandGain_.vx, velocityCommandGain_.vy, velocityCommandGain_.wz};
}

void MecanumKinematics::applyPowerCommand(const foundation::ChassisVelocity& direction, int power_percent) {
  // Unlike applyCommand, this ignores the radius and the speed limit because only ratios of
  // numerators matter. Example: direction (0, 1, 0) at 50 gives {1, -1, -1, 1} and powers {50,
  // -50, -50, 50}. An all-negligible direction returns without touching any motor.
  const Wheels numerators = inverseNumerators(direction);
  const double largest = largestMagnitude(numerators);
  if (largest < kNegligible) {
    return;
  }
  std::array<int, kWheels> powers{};
  for (std::size_t i = 0; i < kWheels; ++i) {
    powers[i] = roundToPercent(numerators[i] * (power_percent / largest));
  }
  log::debug(kLogSource, "MecanumKinematics::applyPowerCommand power={}% -> fl={} fr={} bl={} br={}", power_percent,
             powers[0], powers[1], powers[2], powers[3]);
  // All or nothing: a wheel refusing its power must not leave the others on new power.
  for (int power : powers) {
    // The largest wheel always gets exactly power_percent, so any power_percent outside ±100 fails
    // here, before any setSpeed call.
    if (power < -kFullPercent || power > kFullPercent) {
      throw std::out_of_range(hal::motor::kSpeedOutOfRangeMessage);
    }
  }
  const auto wheels = adapters();
  for (std::size_t i = 0; i < kWheels; ++i) {
    wheels[i]->motor()->setSpeed(powers[i]);
  }
}

}  // namespace libtvo::kinematics::mecanum
