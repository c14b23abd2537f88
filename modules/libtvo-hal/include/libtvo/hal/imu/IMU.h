#pragma once

#include <libtvo/hal/imu/IIMU.h>

#include <atomic>

namespace libtvo::hal::imu {

// The mock bundle's IMU: reads the platform's accelerometer, gyroscope and
// magnetometer (a gyro z read advances an auto-ticking simulator). A second live
// IMU is only reported.
class IMU : public IIMU {
 public:
  IMU();
  ~IMU() override;

  void read(float* accel, float* gyro, float* mag) override;
  void calibrate() override;
  float getHeading() override;
  void getAngularVelocity(float* out) override;

  virtual void getLinearAcceleration(float* out);
  virtual void getIntegratedVelocity(float* out);
  virtual void resetIntegratedVelocity();
  virtual bool waitForReady(int timeout_ms);

  // Set by the construction of an IMU that finds it clear, cleared by the
  // destruction of any IMU.
  static std::atomic<bool> imuInstanceCreated;
};

}  // namespace libtvo::hal::imu
