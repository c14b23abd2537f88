/*
 * Stores the robot and motor setup, the placement and the motor commands, and maps motor ports to
 * wheel indices for the step and the encoder reads. A differential drive uses wheel 0 for left and
 * 1 for right. Mecanum uses 0 to 3 for front-left, front-right, back-left and back-right. Commands
 * are kept per port as target wheel speeds in rad/s. targetOmega goes from wheel to port to target
 * and applies the wheel's inversion. motorBemf and motorPositionTicks turn wheel speed and angle
 * back into encoder units.
 */
#include <libtvo/sim/SimWorld.h>

#include "numeric.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace libtvo::sim {

namespace {

constexpr const char* kGroundLayerId = "ground";
// Floor for the unit divisors, so a zero ticks_to_rad or sample rate gives a huge but finite value
// instead of a division by zero.
constexpr float kMinDivisor = 1e-9f;

}  // namespace

std::string toString(const Pose2D& pose) {
  return fmt::format("Pose2D(x={:.6f}, y={:.6f}, theta={:.6f})", pose.x, pose.y, pose.theta);
}

SimWorld::SimWorld() = default;

void SimWorld::configure(const RobotConfig& robot, const SimMotorMap& motors) {
  robot_ = robot;
  motors_ = motors;
  targetSpeed_.fill(0.0f);
  wheelOmega_.fill(0.0f);
  wheelAngle_.fill(0.0f);
  yawRate_ = 0.0f;
}

void SimWorld::setMap(libtvo::map::WorldMap map) { map_ = std::move(map); }

void SimWorld::setPose(const Pose2D& pose) {
  pose_ = pose;
  odometryPose_ = pose;
  const int ground = map_.layerIndex(kGroundLayerId);
  // A negative index, which is a missing ground layer, falls back to layer 0.
  currentLayer_ = ground > 0 ? ground : 0;
  trace_.clear();
  trace_.push_back(pose);
}

void SimWorld::setOdometryDrift(float vxBias, float vyBias, float yawBias) { drift_ = {vxBias, vyBias, yawBias}; }

void SimWorld::setMotorCommand(std::uint8_t port, int signedPercent) {
  if (port >= kPortCount) {
    return;
  }
  // Example: 50 with a maximum of 30 rad/s gives 15 rad/s; 150 clamps to 100 and gives 30 rad/s.
  const int percent = std::clamp(signedPercent, -100, 100);
  targetSpeed_[port] = static_cast<float>(percent) / 100.0f * motors_.max_wheel_velocity_rad_s;
}

void SimWorld::setMotorVelocityCommand(std::uint8_t port, int velocity) {
  if (port >= kPortCount) {
    return;
  }
  // Back-EMF units are ticks per sample period. With the defaults, 100 gives 100 × 0.0043633 × 200
  // ≈ 87.3 rad/s. This path is not capped at max_wheel_velocity_rad_s.
  targetSpeed_[port] = static_cast<float>(velocity) * motors_.ticks_to_rad * motors_.bemf_sample_rate_hz;
}

int SimWorld::motorBemf(std::uint8_t port) const {
  const int wheel = portToWheelIndex(port);
  if (wheel < 0) {
    return 0;
  }
  float value = wheelOmega_[wheel] / std::max(motors_.ticks_to_rad * motors_.bemf_sample_rate_hz, kMinDivisor);
  if (motors_.bemf_noise_stddev > 0.0f) {
    // Drawing noise advances the shared generator, so a const read changes later readings.
    value += motors_.bemf_noise_stddev * noise_(rng_);
  }
  return detail::saturatingRound<int>(value);
}

int SimWorld::motorPositionTicks(std::uint8_t port) const {
  const int wheel = portToWheelIndex(port);
  if (wheel < 0) {
    return 0;
  }
  // With the default 1440 ticks per turn, one full wheel turn of 2π rad reads 1440.
  return detail::saturatingRound<int>(wheelAngle_[wheel] / std::max(motors_.ticks_to_rad, kMinDivisor));
}

int SimWorld::portToWheelIndex(std::uint8_t port) const {
  if (motors_.kind == DrivetrainKind::MECANUM) {
    const std::array<std::uint8_t, 4> ports{motors_.fl_port, motors_.fr_port, motors_.bl_port, motors_.br_port};
    // If the same port is given for two wheels, the first wheel in front-left, front-right,
    // back-left, back-right order wins.
    const auto found = std::find(ports.begin(), ports.end(), port);
    return found == ports.end() ? -1 : static_cast<int>(found - ports.begin());
  }
  if (port == motors_.left_port) {
    return 0;
  }
  if (port == motors_.right_port) {
    return 1;
  }
  return -1;
}

std::size_t SimWorld::activeWheelCount() const { return motors_.kind == DrivetrainKind::MECANUM ? 4 : 2; }

std::uint8_t SimWorld::wheelPort(std::size_t wheel) const {
  if (motors_.kind == DrivetrainKind::MECANUM) {
    switch (wheel) {
      case 0: return motors_.fl_port;
      case 1: return motors_.fr_port;
      case 2: return motors_.bl_port;
      // Any index from 3 up maps to the back-right port.
      default: return motors_.br_port;
    }
  }
  return wheel == 0 ? motors_.left_port : motors_.right_port;
}

bool SimWorld::wheelInverted(std::size_t wheel) const {
  if (motors_.kind == DrivetrainKind::MECANUM) {
    switch (wheel) {
      case 0: return motors_.fl_inverted;
      case 1: return motors_.fr_inverted;
      case 2: return motors_.bl_inverted;
      default: return motors_.br_inverted;
    }
  }
  return wheel == 0 ? motors_.left_inverted : motors_.right_inverted;
}

float SimWorld::targetOmega(std::size_t wheel) const {
  const std::uint8_t port = wheelPort(wheel);
  // A wheel mapped to a port beyond 0..3 never receives a command and is driven toward 0.
  const float target = port < kPortCount ? targetSpeed_[port] : 0.0f;
  return wheelInverted(wheel) ? -target : target;
}

}  // namespace libtvo::sim
