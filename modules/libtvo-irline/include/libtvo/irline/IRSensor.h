#pragma once

#include <libtvo/hal/analog/AnalogSensor.h>

#include <string>
#include <vector>

namespace libtvo::sensors::ir {

// An analog reflectance sensor that tells black line from white table. Readings
// run from 0 to 1023, darker surfaces reading higher: below the white threshold
// counts as white, above the black threshold as black, with a linear probability
// in between. The thresholds come from a two-cluster split of sampled readings
// (calibrate), from the caller (setCalibration), or from the calibration file's
// set "default_port<N>", consulted once at construction.
class IRSensor : public libtvo::hal::analog::AnalogSensor {
 public:
  // Claims the analog port, then applies the stored calibration if there is one.
  // An unreadable calibration file releases the port again and throws.
  explicit IRSensor(const int& port);
  ~IRSensor() override = default;

  void loadStoredCalibration();

  // No order is enforced: black below white is taken as given.
  void setCalibration(float black, float white);
  bool isCalibrated() const { return calibrated_; }
  float whiteThreshold() const { return whiteThreshold_; }
  float blackThreshold() const { return blackThreshold_; }

  // The queries read the sensor once and throw std::runtime_error while the
  // sensor is uncalibrated.
  bool isOnWhite() const;
  virtual bool isOnBlack();
  float probabilityOfBlack() const;
  float probabilityOfWhite() const;

  // Splits the values into a light and a dark cluster and takes their centres as
  // thresholds. A value that is NaN or infinite, too little range or too close
  // centres leave the sensor as it was, warn and return false.
  bool calibrate(const std::vector<float>& values);

  static float mean(const std::vector<float>& values);
  static float variance(const std::vector<float>& values, float mean);
  static float stddev(const std::vector<float>& values);

 private:
  void requireCalibration(const char* query) const;
  float blackProbabilityOf(float reading) const;

  float whiteThreshold_ = 0.0F;
  float blackThreshold_ = 0.0F;
  bool calibrated_ = false;
};

}  // namespace libtvo::sensors::ir
