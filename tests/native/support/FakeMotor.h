/*
 * Test double for a motor. Speed and velocity commands append to public vectors, brake only
 * counts, and getPosition returns the position the test set while counting each read.
 */
#pragma once

#include <libtvo/hal/motor/IMotor.h>

#include <stdexcept>
#include <vector>

namespace fakes {

// Records every command; the position counter is set by the test. Refuses speeds
// outside -100..100 as the real motor does.
class FakeMotor : public libtvo::hal::motor::IMotor {
 public:
  explicit FakeMotor(int port = 0, bool inverted = false) : port_(port), inverted_(inverted) {}

  void setSpeed(int percent) override {
    // An out-of-range percent throws before it is recorded, so speeds holds only accepted values.
    // For example, 101 throws and leaves speeds unchanged.
    if (percent < -100 || percent > 100) {
      throw std::out_of_range("speed -100 - 100");
    }
    speeds.push_back(percent);
  }
  void setVelocity(int velocity) override { velocities.push_back(velocity); }
  void moveToPosition(int, int) override {}
  void moveRelative(int, int) override {}
  int getPosition() const override {
    // positionReads is mutable so that this const getter can count its calls.
    ++positionReads;
    return position;
  }
  int getBemf() const override { return 0; }
  bool isDone() const override { return true; }
  void brake() override { ++brakes; }
  void off() override {}
  void resetPositionCounter() override {}
  const libtvo::foundation::MotorCalibration& getCalibration() const override { return calibration; }
  void setCalibration(const libtvo::foundation::MotorCalibration& c) override { calibration = c; }
  // Port and inversion are fixed by the constructor, and nothing here applies the inversion to the
  // recorded speeds.
  int getPort() const override { return port_; }
  bool isInverted() const override { return inverted_; }

  std::vector<int> speeds;
  std::vector<int> velocities;
  int position = 0;
  mutable int positionReads = 0;
  int brakes = 0;
  libtvo::foundation::MotorCalibration calibration;

 private:
  int port_;
  bool inverted_;
};

}  // namespace fakes
