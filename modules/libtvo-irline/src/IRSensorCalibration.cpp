/*
 * Runs the multi-sensor calibration procedure. calibrateSensors first switches the screen to the
 * calibration setting. It then either applies stored sets through applyStoredSets, or samples with
 * collectValues and lets each sensor calibrate on its own list. On success it builds the
 * confirmation text, stores every sensor's thresholds under setKey and sends the confirmation to
 * the screen. Failures send the retrying state and return false, except an empty sample set, which
 * only logs.
 */
#include <libtvo/irline/IRSensorCalibration.h>

#include <libtvo/calibration/CalibrationStore.h>
#include <libtvo/foundation/log.h>
#include <libtvo/irline/ScreenRender.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace libtvo::sensors::ir {
namespace {

using libtvo::calibration_store::CalibrationStore;
using libtvo::calibration_store::CalibrationType;
using libtvo::hal::screen_render::ScreenRender;

constexpr const char* kLogSource = "modules/libtvo-irline/src/IRSensorCalibration";
constexpr const char* kScreenSetting = "calibrate_sensors";
constexpr const char* kReadDataState = R"({"type":"IR","state":"readData"})";
constexpr const char* kRetryingState = R"({"type":"IR","state":"retrying"})";
constexpr const char* kConfirmStateBegin = R"({"type":"IR","state":"confirm","sensors":[)";
constexpr const char* kConfirmStateEnd = "]}";
constexpr const char* kInvalidDuration = "durationSeconds must be a finite number of seconds";

// The pause follows each single read, so a round over three sensors takes at least 30 ms.
constexpr auto kReadInterval = std::chrono::milliseconds(10);
// Far beyond any sensible collection, small enough for the clock's arithmetic.
constexpr float kLongestCollectionMs = 1e12F;

// The collection time, truncated to whole milliseconds as the product in single
// precision; a negative duration collects nothing.
std::chrono::milliseconds collectionTime(float durationSeconds) {
  if (!std::isfinite(durationSeconds)) {
    throw std::invalid_argument(kInvalidDuration);
  }
  // 2.5 s gives 2500 ms; -1 s gives -1000 ms, a deadline already past, so no round runs.
  const float milliseconds = std::clamp(durationSeconds * 1000.0F, -kLongestCollectionMs, kLongestCollectionMs);
  return std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
}

// Stored thresholds for every sensor, or false after naming each missing set or
// set that holds a NaN or infinite threshold. No sensor changes unless every
// set was found, read and usable.
bool applyStoredSets(const std::vector<IRSensor*>& sensors, const std::string& set_name) {
  const CalibrationStore& store = CalibrationStore::instance();
  // Every set is checked before returning, so each missing set is logged, not only the first.
  bool complete = true;
  for (const IRSensor* sensor : sensors) {
    const std::string key = IRSensorCalibration::setKey(set_name, *sensor);
    if (!store.hasReadings(CalibrationType::IR, key)) {
      libtvo::log::warn(kLogSource, "No stored calibration found for set '{}'.", key);
      complete = false;
    }
  }
  if (!complete) {
    return false;
  }
  std::vector<std::vector<float>> readings;
  bool usable = true;
  for (const IRSensor* sensor : sensors) {
    const std::string key = IRSensorCalibration::setKey(set_name, *sensor);
    readings.push_back(store.getReadings(CalibrationType::IR, key));
    if (!std::ranges::all_of(readings.back(), [](float value) { return std::isfinite(value); })) {
      libtvo::log::warn(kLogSource, "Stored calibration for set '{}' holds a non-finite threshold.", key);
      usable = false;
    }
  }
  if (!usable) {
    return false;
  }
  for (std::size_t index = 0; index < sensors.size(); ++index) {
    // Index 1 is passed as black and index 0 as white, matching setCalibration(black, white).
    sensors[index]->setCalibration(readings[index].at(1), readings[index].at(0));
  }
  return true;
}

}  // namespace

std::string IRSensorCalibration::setKey(const std::string& set_name, const IRSensor& sensor) {
  // Set "default" and port 2 give "default_port2", the set IRSensor reads at construction.
  return set_name + "_port" + std::to_string(sensor.getPort());
}

std::vector<std::vector<float>> IRSensorCalibration::collectValues(const std::vector<IRSensor*>& sensors,
                                                                   float durationSeconds) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<float>> values(sensors.size());
  const Clock::time_point start = Clock::now();
  libtvo::log::info(kLogSource, "Collecting Sensor Values");
  // collectionTime can throw here, after the log line but before any read.
  const Clock::time_point deadline = start + collectionTime(durationSeconds);

  if (sensors.empty()) {
    // With no sensors, the call still waits out the whole duration.
    std::this_thread::sleep_until(deadline);
    return values;
  }
  // The deadline is looked at between full rounds only, so every sensor gets
  // the same number of readings.
  while (Clock::now() < deadline) {
    for (std::size_t index = 0; index < sensors.size(); ++index) {
      values[index].push_back(static_cast<float>(sensors[index]->read()));
      std::this_thread::sleep_for(kReadInterval);
    }
  }
  return values;
}

bool IRSensorCalibration::calibrateSensors(const std::vector<IRSensor*>& sensors, float durationSeconds, bool usePre,
                                           const std::string& set_name) {
  ScreenRender& screen = ScreenRender::instance();
  screen.setCurrentScreenSetting(kScreenSetting);

  // With an empty sensor list, applyStoredSets succeeds and an empty confirmation is sent.
  if (usePre) {
    if (!applyStoredSets(sensors, set_name)) {
      screen.sendState(kRetryingState);
      return false;
    }
  } else {
    screen.sendState(kReadDataState);
    const std::vector<std::vector<float>> values = collectValues(sensors, durationSeconds);
    // values is empty only when the sensor list is empty, since it holds one list per sensor.
    if (values.empty()) {
      libtvo::log::warn(kLogSource, "No sensor values collected.");
      return false;
    }
    for (std::size_t index = 0; index < sensors.size(); ++index) {
      // Stops at the first sensor that fails; the sensors before it already hold their new
      // thresholds.
      if (!sensors[index]->calibrate(values[index])) {
        libtvo::log::warn(kLogSource, "Retrying...");
        screen.sendState(kRetryingState);
        return false;
      }
    }
  }

  libtvo::log::info(kLogSource, "All sensors calibrated successfully.");
  const std::string confirm = confirmMessage(sensors);
  const CalibrationStore& store = CalibrationStore::instance();
  for (const IRSensor* sensor : sensors) {
    // Also runs after usePre, writing the applied stored values back under the same keys.
    store.storeReading(sensor->blackThreshold(), sensor->whiteThreshold(), CalibrationType::IR,
                       setKey(set_name, *sensor));
  }
  screen.sendState(confirm);
  return true;
}

std::string IRSensorCalibration::confirmMessage(const std::vector<IRSensor*>& sensors) {
  // A stream's default general format: six significant digits, no trailing zeros.
  std::ostringstream message;
  // The classic locale keeps '.' as the decimal point with no digit grouping, whatever the global
  // locale is, so the text stays valid JSON.
  message.imbue(std::locale::classic());
  message << kConfirmStateBegin;
  for (std::size_t index = 0; index < sensors.size(); ++index) {
    if (index > 0) {
      message << ',';
    }
    // One sensor gives
    // {"type":"IR","state":"confirm","sensors":[{"black_thresh":812.5,"white_thresh":143.25}]}.
    message << R"({"black_thresh":)" << sensors[index]->blackThreshold() << R"(,"white_thresh":)"
            << sensors[index]->whiteThreshold() << '}';
  }
  message << kConfirmStateEnd;
  return message.str();
}

}  // namespace libtvo::sensors::ir
