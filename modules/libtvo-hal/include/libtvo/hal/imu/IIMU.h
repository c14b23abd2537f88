#pragma once

#include <string>

namespace libtvo::hal::imu {

// Inertial sensor. Besides its reads it carries the turn-axis setting: which
// gyro component, with which sign, is the robot's yaw rate.
class IIMU {
 public:
  virtual ~IIMU() = default;

  // Three triples x, y, z.
  virtual void read(float* accel, float* gyro, float* mag) = 0;
  virtual void calibrate() = 0;
  virtual float getHeading() = 0;
  // x, y, z in rad/s.
  virtual void getAngularVelocity(float* out) = 0;

  float getYawRate();
  // Accepts "world_z" (also "", "yaw", "heading"), "body_x" ("x"), "body_y" ("y")
  // and "body_z" ("z"), case-insensitive, ' ' or '-' for '_', with one leading '-'
  // for the opposite sign. Throws std::invalid_argument and keeps the old
  // setting otherwise.
  void setYawRateAxisMode(const std::string& mode);
  std::string getYawRateAxisModeName() const;

 protected:
  IIMU() = default;
  IIMU(const IIMU&) = delete;
  IIMU& operator=(const IIMU&) = delete;

  // 0 world_z, 1 body_x, 2 body_y, 3 body_z.
  int yawRateAxis = 0;
  float yawRateSign = 1.0f;
};

}  // namespace libtvo::hal::imu
