/*
 * Implements the line sensor's thresholds and classification. Thresholds arrive in three ways:
 * loadStoredCalibration at construction, setCalibration, or calibrate. calibrate clusters samples
 * with KMeans and applies the centres only after range and separation checks pass. Each of the
 * four queries calls requireCalibration, reads the sensor once and compares the reading with the
 * thresholds; both probabilities share blackProbabilityOf. mean, variance and stddev are
 * standalone helpers for sample lists.
 */
#include <libtvo/irline/IRSensor.h>

#include <libtvo/calibration/CalibrationStore.h>
#include <libtvo/foundation/log.h>
#include <libtvo/irline/KMeans.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace libtvo::sensors::ir {
namespace {

using libtvo::calibration_store::CalibrationStore;
using libtvo::calibration_store::CalibrationType;

constexpr const char* kLogSource = "modules/libtvo-irline/src/IRSensor";
constexpr const char* kDefaultSetPrefix = "default_port";
constexpr const char* kNotCalibrated =
    "IRSensor port {} is not calibrated; cannot answer {}. Calibrate the sensor or store calibration first.";

constexpr int kKMeansIterations = 10;
// calibrate needs the largest minus the smallest sample to be at least this; samples from 100 to
// 550 (range 450) fail.
constexpr float kMinimumRange = 500.0F;
constexpr float kMinimumSeparation = 700.0F;
// The centres must be at least this share of the range apart, in addition to kMinimumSeparation.
constexpr float kMinimumSeparationShareOfRange = 0.25F;

}  // namespace

// The base constructor claims the port before the stored set is looked up by that port.
IRSensor::IRSensor(const int& port) : AnalogSensor(port) { loadStoredCalibration(); }

void IRSensor::loadStoredCalibration() {
  // Port 3 looks up "default_port3".
  const std::string set = kDefaultSetPrefix + std::to_string(getPort());
  const CalibrationStore& store = CalibrationStore::instance();
  if (store.hasReadings(CalibrationType::IR, set)) {
    const std::vector<float> readings = store.getReadings(CalibrationType::IR, set);
    // A hand-edited .nan or .inf would make every classification wrong while the
    // sensor claimed to be calibrated: such a set is not applied.
    if (!std::ranges::all_of(readings, [](float value) { return std::isfinite(value); })) {
      libtvo::log::warn(kLogSource, "IRSensor port {}: stored calibration (set '{}') holds a non-finite threshold; "
                        "sensor stays uncalibrated until calibrated.", getPort(), set);
      return;
    }
    // Index 0 holds white and index 1 black; at throws std::out_of_range for a set with fewer than
    // two values.
    whiteThreshold_ = readings.at(0);
    blackThreshold_ = readings.at(1);
    calibrated_ = true;
    libtvo::log::debug(kLogSource, "IRSensor port {}: applied stored calibration (white={:.6f}, black={:.6f}).", getPort(),
               whiteThreshold_, blackThreshold_);
  } else {
    libtvo::log::debug(kLogSource,
               "IRSensor port {}: no stored calibration found (set '{}'); sensor stays uncalibrated until "
               "calibrated.",
               getPort(), set);
  }
}

void IRSensor::setCalibration(float black, float white) {
  blackThreshold_ = black;
  whiteThreshold_ = white;
  calibrated_ = true;
}

void IRSensor::requireCalibration(const char* query) const {
  if (!calibrated_) {
    throw std::runtime_error(fmt::format(kNotCalibrated, getPort(), query));
  }
}

bool IRSensor::isOnWhite() const {
  requireCalibration("isOnWhite");
  // Strict comparison: a reading equal to the threshold does not count as white.
  return whiteThreshold_ > static_cast<float>(read());
}

bool IRSensor::isOnBlack() {
  requireCalibration("isOnBlack");
  return static_cast<float>(read()) > blackThreshold_;
}

float IRSensor::probabilityOfBlack() const {
  requireCalibration("probabilityOfBlack");
  return blackProbabilityOf(static_cast<float>(read()));
}

float IRSensor::probabilityOfWhite() const {
  requireCalibration("probabilityOfWhite");
  return 1.0F - blackProbabilityOf(static_cast<float>(read()));
}

// The white test comes first, so with black below white a reading between them
// is certainly white.
float IRSensor::blackProbabilityOf(float reading) const {
  if (whiteThreshold_ >= reading) {
    return 0.0F;
  }
  if (reading >= blackThreshold_) {
    return 1.0F;
  }
  // White 200, black 900, reading 550: 350 / 700 = 0.5.
  return (reading - whiteThreshold_) / (blackThreshold_ - whiteThreshold_);
}

bool IRSensor::calibrate(const std::vector<float>& values) {
  if (values.empty()) {
    libtvo::log::warn(kLogSource, "Calibration aborted: no values provided.");
    return false;
  }
  // NaN would slip through every comparison below, infinities would become
  // thresholds.
  if (!std::ranges::all_of(values, [](float value) { return std::isfinite(value); })) {
    libtvo::log::warn(kLogSource, "Calibration aborted: non-finite sensor value.");
    return false;
  }
  const auto [smallest, largest] = std::minmax_element(values.begin(), values.end());
  const float range = *largest - *smallest;
  // Both checks are written so that a NaN fails them as well.
  if (!(range >= kMinimumRange)) {
    libtvo::log::warn(kLogSource, "Calibration aborted: insufficient sensor range ({:.6f}).", range);
    return false;
  }

  // Ten iterations on a double copy of the samples; low is the lighter centre, so it becomes the
  // white threshold.
  const auto [low, high] = kmeans::KMeans(kKMeansIterations).fit(std::vector<double>(values.begin(), values.end()));
  const float white = static_cast<float>(low);
  const float black = static_cast<float>(high);
  const float separation = black - white;
  // Range 800 with centres 150 and 820: the separation of 670 clears 25 % of 800 (200) but not
  // 700, so the attempt fails.
  if (!(separation >= kMinimumSeparationShareOfRange * range && separation >= kMinimumSeparation)) {
    libtvo::log::warn(kLogSource,
              "Calibration aborted: centroids too close (white={:.6f}, black={:.6f}, separation={:.6f}, "
              "range={:.6f}).",
              white, black, separation, range);
    return false;
  }

  // Written only after every check has passed, so a failed attempt leaves the earlier thresholds
  // and calibrated_ untouched.
  whiteThreshold_ = white;
  blackThreshold_ = black;
  calibrated_ = true;
  libtvo::log::info(kLogSource,
            "Calibration successful (port {}): whiteThreshold={:.6f}, blackThreshold={:.6f}, separation={:.6f}, "
            "range={:.6f}",
            getPort(), white, black, separation, range);
  return true;
}

// An empty list gives 0; the sum accumulates in single precision.
float IRSensor::mean(const std::vector<float>& values) {
  if (values.empty()) {
    return 0.0F;
  }
  float sum = 0.0F;
  for (const float value : values) {
    sum += value;
  }
  return sum / static_cast<float>(values.size());
}

// Population variance, dividing by n: {1, 3} with mean 2 gives 1.
float IRSensor::variance(const std::vector<float>& values, float mean) {
  if (values.empty()) {
    return 0.0F;
  }
  float sum = 0.0F;
  for (const float value : values) {
    sum += (value - mean) * (value - mean);
  }
  return sum / static_cast<float>(values.size());
}

// An empty list gives sqrt(0) = 0.
float IRSensor::stddev(const std::vector<float>& values) { return std::sqrt(variance(values, mean(values))); }

}  // namespace libtvo::sensors::ir
