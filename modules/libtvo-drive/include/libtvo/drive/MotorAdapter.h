#pragma once

namespace libtvo::hal::motor {
class IMotor;
}

namespace libtvo::drive {

// Puts one motor under wheel-speed control: turns rad/s into the motor's velocity
// command and estimates the wheel speed from its position counter, rejecting
// implausible encoder jumps and low-pass filtering the rest. The motor is not
// owned; a null motor turns every operation into a no-op.
class MotorAdapter {
 public:
  explicit MotorAdapter(hal::motor::IMotor* motor);

  // Commands w_ref (rad/s) and, unless speed mode is on, takes an encoder step
  // over dt. saturated, when given, is set to false: the command saturates to the
  // motor's range instead of being flagged.
  void setVelocity(double w_ref, double dt, bool* saturated);
  // A dt that is not a finite period of at least a microsecond skips the reading.
  void updateEncoderVelocity(double dt);

  // Filtered wheel speed, rad/s.
  double getVelocity() const { return velocity_; }
  void brake();
  // The next encoder reading only takes a new baseline.
  void resetEncoderTracking();

  hal::motor::IMotor* motor() { return motor_; }
  const hal::motor::IMotor* motor() const { return motor_; }

 private:
  hal::motor::IMotor* motor_;
  double velocity_ = 0.0;
  long long prevTicks_ = 0;
  bool hasBaseline_ = false;
};

}  // namespace libtvo::drive
