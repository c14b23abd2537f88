#pragma once

#include <libtvo/hal/imu/IIMU.h>

namespace fakes {

// A gyro whose angular velocity the test sets; counts the reads.
class FakeImu : public libtvo::hal::imu::IIMU {
 public:
  void read(float*, float*, float*) override {}
  void calibrate() override {}
  float getHeading() override { return 0.0f; }
  void getAngularVelocity(float* out) override {
    ++reads;
    out[0] = gyro[0];
    out[1] = gyro[1];
    out[2] = gyro[2];
  }

  float gyro[3] = {0.0f, 0.0f, 0.0f};
  int reads = 0;
};

}  // namespace fakes
