#pragma once
// Plain value records shared by the devices, the drive, the kinematics and the
// localization. Fields are public and unchecked; the component that consumes a
// record validates it.

#include <Eigen/Core>

#include <optional>
#include <string>

namespace libtvo::foundation {

inline constexpr double kDefaultTicksToRad = 0.004363323129985824;  // 2*pi / 1440

struct PidGains {
  double kp = 1.0;
  double ki = 0.0;
  double kd = 0.0;
};

struct Feedforward {
  double kS = 0.0;
  double kV = 0.0;
  double kA = 0.0;
};

struct MotorCalibration {
  double ticks_to_rad = kDefaultTicksToRad;
  double vel_lpf_alpha = 0.5;
  double bemf_offset = 0.0;
  std::optional<PidGains> pid;
  double static_friction_pct = 0.0;
};

struct PidConfig {
  double kp = 1.0;
  double ki = 0.0;
  double kd = 0.0;
  double integral_max = 10.0;
  double integral_deadband = 0.01;
  double derivative_lpf_alpha = 0.1;
  double output_min = -10.0;
  double output_max = 10.0;
};

struct ChassisVelocity {
  double vx = 0.0;  // m/s
  double vy = 0.0;  // m/s
  double wz = 0.0;  // rad/s
};

struct VelocityCommandGain {
  double vx = 1.0;
  double vy = 1.0;
  double wz = 1.0;
};

struct Pose {
  Eigen::Vector3f position = Eigen::Vector3f::Zero();  // metres
  float heading = 0.0f;                                // radians
};

// Printed forms: numbers in default stream notation (six significant digits).
std::string toString(const PidGains& value);
std::string toString(const Feedforward& value);
std::string toString(const MotorCalibration& value);
std::string toString(const PidConfig& value);
std::string toString(const ChassisVelocity& value);
std::string toString(const VelocityCommandGain& value);
std::string toString(const Pose& value);

}  // namespace libtvo::foundation
