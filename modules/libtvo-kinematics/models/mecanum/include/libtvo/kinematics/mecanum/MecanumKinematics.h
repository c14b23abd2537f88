#pragma once

#include <libtvo/drive/MotorAdapter.h>
#include <libtvo/foundation/types.h>
#include <libtvo/kinematics/IKinematics.h>

#include <array>

namespace libtvo::kinematics::mecanum {

// Four-wheel mecanum drivetrain. Wheel order is always front-left, front-right,
// back-left, back-right; body frame x forward, y to the left, yaw counter-clockwise.
// The motors are not owned and must outlive the object.
class MecanumKinematics : public IKinematics {
 public:
  // Throws std::invalid_argument for a null motor or a non-positive dimension.
  MecanumKinematics(hal::motor::IMotor* front_left, hal::motor::IMotor* front_right, hal::motor::IMotor* back_left,
                    hal::motor::IMotor* back_right, double wheelbase, double trackWidth, double wheelRadius,
                    foundation::VelocityCommandGain gain);

  std::size_t wheelCount() const override { return kWheels; }
  MotorCommands applyCommand(const foundation::ChassisVelocity& cmd, double dt) override;
  foundation::ChassisVelocity estimateState() const override;
  void hardStop() override;
  bool supportsLateralMotion() const override { return true; }
  void resetEncoders() override;
  double getWheelRadius() const override { return wheelRadius_; }
  std::vector<hal::motor::IMotor*> getMotors() override;
  StmOdometryConfig getStmOdometryConfig() override;
  void setVelocityCommandGains(double vx, double vy, double wz) override;
  std::array<double, 3> getVelocityCommandGains() const override;
  // Open loop; every power is checked against the motors' range before any wheel
  // is commanded, so a refused command leaves all wheels as they were.
  void applyPowerCommand(const foundation::ChassisVelocity& direction, int power_percent) override;

  // Wheel-speed limit (rad/s) for desaturation; 0 or less turns it off.
  void setMaxWheelSpeed(double maxWheelSpeed) { maxWheelSpeed_ = maxWheelSpeed; }
  double getMaxWheelSpeed() const { return maxWheelSpeed_; }

 private:
  static constexpr std::size_t kWheels = 4;
  using Wheels = std::array<double, kWheels>;

  // Half the sum of wheelbase and track width: the lever arm of yaw.
  double lever() const { return (wheelbase_ + trackWidth_) / 2.0; }
  // Wheel speeds times the wheel radius, for vx, vy, wz.
  Wheels inverseNumerators(const foundation::ChassisVelocity& v) const;
  std::array<drive::MotorAdapter*, kWheels> adapters();
  std::array<const drive::MotorAdapter*, kWheels> adapters() const;

  double wheelbase_;
  double trackWidth_;
  double wheelRadius_;
  double maxWheelSpeed_ = 0.0;
  foundation::VelocityCommandGain velocityCommandGain_;
  drive::MotorAdapter frontLeft_;
  drive::MotorAdapter frontRight_;
  drive::MotorAdapter backLeft_;
  drive::MotorAdapter backRight_;
};

}  // namespace libtvo::kinematics::mecanum
