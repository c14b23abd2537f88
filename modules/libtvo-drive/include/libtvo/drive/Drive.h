#pragma once

#include <libtvo/drive/VelocityController.h>
#include <libtvo/foundation/types.h>
#include <libtvo/kinematics/IKinematics.h>

#include <cstddef>
#include <memory>

namespace libtvo::hal::imu {
class IIMU;
}

namespace libtvo::drive {

// Gains of one axis. By default the loop is open: no PID, unit velocity feedforward,
// so the desired velocity passes straight through.
struct AxisVelocityControlConfig {
  foundation::PidGains pid{0.0, 0.0, 0.0};
  foundation::Feedforward ff{0.0, 1.0, 0.0};
};

struct ChassisVelocityControlConfig {
  AxisVelocityControlConfig vx;
  AxisVelocityControlConfig vy;
  AxisVelocityControlConfig wz;
};

// Closes the body-velocity loop: vx and vy against the encoder estimate of the
// kinematics, wz against the gyro. The user's program calls update at its own rate.
class Drive {
 public:
  // Shares ownership of the kinematics; the IMU must outlive the drive. Throws
  // std::invalid_argument for a null kinematics.
  Drive(std::shared_ptr<kinematics::IKinematics> kinematics, const ChassisVelocityControlConfig& config,
        hal::imu::IIMU& imu);

  // Takes effect at the next update.
  void setVelocity(const foundation::ChassisVelocity& v) { desired_ = v; }
  kinematics::MotorCommands update(double dt);
  // Encoder estimate with the yaw rate of the last update.
  foundation::ChassisVelocity estimateState() const;

  std::size_t wheelCount() const;
  double getWheelRadius() const;
  void applyPowerCommand(const foundation::ChassisVelocity& direction, int power_percent);
  bool supportsLateralMotion() const;
  std::vector<hal::motor::IMotor*> getMotors();

  // Zero target; the controllers keep their state and bring the robot to rest.
  void softStop() { desired_ = {}; }
  // Zero target, fresh controllers, and the motors brake (unless the chassis
  // controller takes the stop over).
  void hardStop();

  void resetVelocityControllers();
  void setVelocityControlConfig(const ChassisVelocityControlConfig& config);
  const ChassisVelocityControlConfig& getVelocityControlConfig() const { return config_; }
  // New controllers from the configuration in force, with fresh state.
  void initControllers();

 private:
  std::shared_ptr<kinematics::IKinematics> kinematics_;
  foundation::ChassisVelocity desired_{};
  ChassisVelocityControlConfig config_;
  hal::imu::IIMU& imu_;
  VelocityController vxController_;
  VelocityController vyController_;
  VelocityController wzController_;
  float gyroWz_ = 0.0f;
};

}  // namespace libtvo::drive
