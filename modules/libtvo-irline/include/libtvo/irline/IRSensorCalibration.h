#pragma once

#include <libtvo/irline/IRSensor.h>

#include <string>
#include <vector>

namespace libtvo::sensors::ir {

// Calibrates several line sensors together: samples them while the robot is
// moved over line and table, lets each split its samples, stores the thresholds
// under a named set and reports progress to the screen. Callers retry until an
// attempt succeeds.
class IRSensorCalibration {
 public:
  IRSensorCalibration() = delete;

  // One list of readings per sensor, in sensor order: rounds of one read per
  // sensor, 10 ms apart, until durationSeconds (truncated to whole milliseconds)
  // have passed. Throws std::invalid_argument for a NaN or infinite duration.
  static std::vector<std::vector<float>> collectValues(const std::vector<IRSensor*>& sensors,
                                                       float durationSeconds);

  // With usePre the sensors take their stored sets instead of sampling; a
  // missing set, or one holding a NaN or infinite threshold, fails the attempt.
  // Each sensor's set is set_name + "_port" + port.
  static bool calibrateSensors(const std::vector<IRSensor*>& sensors, float durationSeconds, bool usePre,
                               const std::string& set_name);

  // The screen message announcing success, listing each sensor's thresholds.
  static std::string confirmMessage(const std::vector<IRSensor*>& sensors);

  static std::string setKey(const std::string& set_name, const IRSensor& sensor);
};

}  // namespace libtvo::sensors::ir
