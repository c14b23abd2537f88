#pragma once
// The drivetrain seen from the drive controller and the odometry: body velocity in,
// wheel commands out, and the body velocity estimated back from the encoders.

#include <libtvo/foundation/types.h>

#include <array>
#include <cstddef>
#include <vector>

namespace libtvo::hal::motor {
class IMotor;
}

namespace libtvo::kinematics {

// What one command did to the wheels. Native only.
struct MotorCommands {
  // Commanded wheel speeds, rad/s, in wheel order; empty when an outside chassis
  // controller took the command over.
  std::vector<double> wheel_speeds;
  // True when the speeds were scaled down to the wheel-speed limit.
  bool saturated = false;
};

// Odometry block for the robot controller's coprocessor: 32 floats, no padding.
// Every row has one slot per motor port (0 to 3); unwritten slots stay zero.
struct StmOdometryConfig {
  static constexpr std::size_t kPorts = 4;

  float fwd_vx[kPorts] = {};        // wheel speed (rad/s) -> vx
  float fwd_vy[kPorts] = {};        // wheel speed -> vy
  float fwd_wz[kPorts] = {};        // wheel speed -> wz
  float ticks_to_rad[kPorts] = {};  // negated for an inverted motor
  float inv[kPorts][3] = {};        // vx, vy, wz -> wheel speed, times the command gains
  float bemf_offset[kPorts] = {};
};

static_assert(sizeof(StmOdometryConfig) == 128, "the coprocessor expects exactly 32 packed floats");

class IKinematics {
 public:
  virtual ~IKinematics();

  virtual std::size_t wheelCount() const = 0;
  // Commands every motor for the body velocity cmd; dt (s) is the control period.
  virtual MotorCommands applyCommand(const foundation::ChassisVelocity& cmd, double dt) = 0;
  // Body velocity from the wheels' filtered encoder velocities.
  virtual foundation::ChassisVelocity estimateState() const = 0;
  virtual void hardStop() = 0;
  virtual bool supportsLateralMotion() const = 0;
  // The next encoder reading of every wheel only sets a new baseline.
  virtual void resetEncoders() = 0;
  virtual double getWheelRadius() const = 0;
  // The motors in wheel order; the caller does not own them.
  virtual std::vector<hal::motor::IMotor*> getMotors() = 0;
  virtual StmOdometryConfig getStmOdometryConfig() = 0;
  virtual void setVelocityCommandGains(double vx, double vy, double wz) = 0;
  virtual std::array<double, 3> getVelocityCommandGains() const = 0;
  // Open loop: percent power in the proportions of the kinematics for direction,
  // the largest wheel at power_percent.
  virtual void applyPowerCommand(const foundation::ChassisVelocity& direction, int power_percent) = 0;

 protected:
  IKinematics() = default;
  IKinematics(const IKinematics&) = default;
  IKinematics& operator=(const IKinematics&) = default;
};

}  // namespace libtvo::kinematics
