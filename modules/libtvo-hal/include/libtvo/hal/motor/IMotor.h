/*
 * An abstract wheel motor with speed, velocity and position commands, encoder and back-EMF reads,
 * braking, calibration and port queries. Only derived classes can construct it, and copying is
 * disabled.
 */
#pragma once

#include <libtvo/foundation/types.h>

namespace libtvo::hal::motor {

// A wheel motor with an encoder. Velocities are back-EMF units: encoder ticks
// per 1/200 s.
class IMotor {
 public:
  virtual ~IMotor() = default;

  virtual void setSpeed(int percent) = 0;
  virtual void setVelocity(int velocity) = 0;
  virtual void moveToPosition(int velocity, int goal_position) = 0;
  // Unlike moveToPosition, which takes an absolute goal, this takes an offset from the current
  // position.
  virtual void moveRelative(int velocity, int delta_position) = 0;
  virtual int getPosition() const = 0;
  // In the same back-EMF units that setVelocity takes.
  virtual int getBemf() const = 0;
  virtual bool isDone() const = 0;
  virtual void brake() = 0;
  virtual void off() = 0;
  virtual void resetPositionCounter() = 0;
  virtual const foundation::MotorCalibration& getCalibration() const = 0;
  virtual void setCalibration(const foundation::MotorCalibration& calibration) = 0;
  virtual int getPort() const = 0;
  // Reports the inversion flag the implementation was built with, as Motor takes it in its
  // constructor.
  virtual bool isInverted() const = 0;

 protected:
  IMotor() = default;
  IMotor(const IMotor&) = delete;
  IMotor& operator=(const IMotor&) = delete;
};

}  // namespace libtvo::hal::motor
