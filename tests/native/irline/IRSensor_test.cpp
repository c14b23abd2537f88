/*
 * Tests IRSensor's threshold classification, its refusal to answer before calibration, calibration
 * from sample values, the stored calibration sets applied at construction, port handling and the
 * static statistics helpers. Classification tests use a subclass that returns a chosen reading and
 * counts reads, which shows how many times each query samples the sensor. Calibration and
 * construction tests capture standard error and look for the exact log line each outcome writes.
 * Stored sets come from tarvio.calibration.yml, which a test writes before it constructs a sensor;
 * the port number picks the set 'default_portN'.
 */
#include <libtvo/irline/IRSensor.h>

#include <libtvo/hal/analog/AnalogSensor.h>
#include <mervak/logging.h>

#include "../support/TemporaryWorkingDirectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using libtvo::hal::analog::AnalogSensor;
using libtvo::sensors::ir::IRSensor;
using tarvio::testing::TemporaryWorkingDirectory;
using tarvio::testing::writeText;

// A sensor whose reading the test chooses; it counts how often it is read.
class FixedReadingSensor : public IRSensor {
 public:
  // The port goes to the IRSensor base; the reading defaults to 512 when a test does not care
  // about it.
  explicit FixedReadingSensor(int port, int reading = 512) : IRSensor(port), reading(reading) {}
  // Overrides the sample source, so every query below sees this fixed value and bumps the counter;
  // reads is mutable because read() is const.
  int read() const override {
    ++reads;
    return reading;
  }
  int reading;
  mutable int reads = 0;
};

// Captures what the logging core writes to standard error during its lifetime.
class CapturedLog {
 public:
  // Capture starts on construction, so the CapturedLog must be created before the call whose
  // output a test checks.
  CapturedLog() { ::testing::internal::CaptureStderr(); }
  // If text() was never called, the destructor still ends the capture, so it does not carry over
  // into the next test.
  ~CapturedLog() {
    if (!taken_) {
      ::testing::internal::GetCapturedStderr();
    }
  }
  // Ends the capture and returns everything written to standard error since construction; taken_
  // stops the destructor from ending it a second time.
  std::string text() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

class IRSensorTest : public ::testing::Test {
 protected:
  // A member of the fixture, so it exists for the whole of every fixture test, before any sensor
  // is constructed.
  TemporaryWorkingDirectory workingDirectory;
};

// One classification row: the calibration pair, the fixed reading, and the expected probability
// and flags.
struct ThresholdCase {
  const char* name;
  float black;
  float white;
  int reading;
  float probabilityOfBlack;
  bool onWhite;
  bool onBlack;
};

class ThresholdTest : public IRSensorTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ThresholdTest, ClassifiesOneReading) {
  const ThresholdCase& c = GetParam();
  FixedReadingSensor sensor(0, c.reading);
  sensor.setCalibration(c.black, c.white);
  EXPECT_FLOAT_EQ(sensor.probabilityOfBlack(), c.probabilityOfBlack);
  EXPECT_FLOAT_EQ(sensor.probabilityOfWhite(), 1.0F - c.probabilityOfBlack);
  // The cases set a flag only for readings strictly past a threshold: a reading equal to white
  // (100) or to black (900) sets neither flag.
  EXPECT_EQ(sensor.isOnWhite(), c.onWhite);
  EXPECT_EQ(sensor.isOnBlack(), c.onBlack);
  // Four queries give exactly four reads, so no query reuses an earlier sample or reads twice.
  EXPECT_EQ(sensor.reads, 4) << "each query reads once";
}

// In Between, the reading 500 sits halfway from white 100 to black 900, and the expected
// probability is 0.5; at and beyond the thresholds it is clamped to 0 or 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThresholdTest,
    ::testing::Values(ThresholdCase{"Between", 900, 100, 500, 0.5F, false, false},
                      ThresholdCase{"AtWhiteIsNotWhite", 900, 100, 100, 0.0F, false, false},
                      ThresholdCase{"BelowWhite", 900, 100, 40, 0.0F, true, false},
                      ThresholdCase{"AtBlackIsCertainButNotBlack", 900, 100, 900, 1.0F, false, false},
                      ThresholdCase{"AboveBlack", 900, 100, 950, 1.0F, false, true},
                      // Black below white: white and black at once, and the white test wins.
                      ThresholdCase{"BlackBelowWhite", 200, 800, 500, 0.0F, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The queries must throw a runtime_error naming the port and the query before they sample the
// sensor, so the read counter stays at zero.
TEST_F(IRSensorTest, UncalibratedQueriesThrowWithoutReading) {
  FixedReadingSensor sensor(1);
  EXPECT_FALSE(sensor.isCalibrated());
  // Fails the test if the query returns; an exception of another type escapes the lambda and fails
  // the test as well.
  const auto expectNotCalibrated = [&](auto query, const std::string& name) {
    try {
      query();
      ADD_FAILURE() << name << " answered";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "IRSensor port 1 is not calibrated; cannot answer " + name +
                                               ". Calibrate the sensor or store calibration first.");
    }
  };
  expectNotCalibrated([&] { sensor.isOnBlack(); }, "isOnBlack");
  expectNotCalibrated([&] { sensor.isOnWhite(); }, "isOnWhite");
  expectNotCalibrated([&] { sensor.probabilityOfBlack(); }, "probabilityOfBlack");
  expectNotCalibrated([&] { sensor.probabilityOfWhite(); }, "probabilityOfWhite");
  EXPECT_EQ(sensor.reads, 0);
}

struct CalibrateCase {
  const char* name;
  std::vector<float> values;
  bool succeeds;
  std::string message;
};

// Expands (value, count) pairs in order; for example {{100, 200}, {900, 200}} gives 200 copies of
// 100 followed by 200 copies of 900.
std::vector<float> repeated(std::initializer_list<std::pair<float, int>> groups) {
  std::vector<float> values;
  for (const auto& [value, count] : groups) {
    values.insert(values.end(), static_cast<std::size_t>(count), value);
  }
  return values;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr const char* kNonFinite = "Calibration aborted: non-finite sensor value.";

class CalibrateTest : public IRSensorTest, public ::testing::WithParamInterface<CalibrateCase> {};

TEST_P(CalibrateTest, SplitsOrAbortsWithItsReason) {
  const CalibrateCase& c = GetParam();
  IRSensor sensor(2);
  // Known thresholds set beforehand let the test check that an aborted calibrate() leaves them
  // unchanged and the sensor still calibrated.
  sensor.setCalibration(42, 7);  // a failed attempt must leave these
  CapturedLog log;
  EXPECT_EQ(sensor.calibrate(c.values), c.succeeds);
  // The message only has to appear somewhere in the captured text, because log lines carry a
  // prefix in front of it.
  EXPECT_NE(log.text().find(c.message), std::string::npos) << c.message;
  if (!c.succeeds) {
    EXPECT_EQ(sensor.blackThreshold(), 42);
    EXPECT_EQ(sensor.whiteThreshold(), 7);
  }
  EXPECT_TRUE(sensor.isCalibrated());
}

// Each failing case names its reason; in CentroidsTooClose the two values are their own centroids,
// so the separation and the range both come out as 550.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrateTest,
    ::testing::Values(
        CalibrateCase{"NoValues", {}, false, "Calibration aborted: no values provided."},
        CalibrateCase{"FlatValues", repeated({{300, 50}}), false,
                      "Calibration aborted: insufficient sensor range (0.000000)."},
        CalibrateCase{"CentroidsTooClose", {100, 650}, false,
                      "Calibration aborted: centroids too close (white=100.000000, black=650.000000, "
                      "separation=550.000000, range=550.000000)."},
        // NaN would pass the range and separation tests; infinities would become thresholds.
        CalibrateCase{"NaNAmongValues", {kNaN, 0, 1000}, false, kNonFinite},
        CalibrateCase{"OnlyNaN", {kNaN, kNaN}, false, kNonFinite},
        CalibrateCase{"InfinityAmongValues", {0, 1000, kInfinity}, false, kNonFinite},
        CalibrateCase{"NegativeInfinityAmongValues", {-kInfinity, 0, 1000}, false, kNonFinite},
        CalibrateCase{"TwoClearGroups", repeated({{100, 200}, {900, 200}}), true,
                      "modules/libtvo-irline/src/IRSensor] Calibration successful (port 2): "
                      "whiteThreshold=100.000000, blackThreshold=900.000000, separation=800.000000, "
                      "range=800.000000\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// With two groups of 200 samples each, the white threshold becomes the low centre (100) and the
// black threshold the high centre (900).
TEST_F(IRSensorTest, SuccessfulCalibrationTakesTheCentres) {
  IRSensor sensor(2);
  ASSERT_TRUE(sensor.calibrate(repeated({{100, 200}, {900, 200}})));
  EXPECT_TRUE(sensor.isCalibrated());
  EXPECT_EQ(sensor.whiteThreshold(), 100);
  EXPECT_EQ(sensor.blackThreshold(), 900);
}

// Only port 3 has a set under root/ir-calibration, so port 4 stays uncalibrated and its queries
// throw.
TEST_F(IRSensorTest, NewSensorAppliesItsStoredDefaultSet) {
  writeText("tarvio.calibration.yml",
            "root:\n  ir-calibration:\n    default_port3:\n      white_tresh: 150\n      black_tresh: 850\n");
  IRSensor stored(3);
  EXPECT_TRUE(stored.isCalibrated());
  EXPECT_EQ(stored.whiteThreshold(), 150);
  EXPECT_EQ(stored.blackThreshold(), 850);

  IRSensor other(4);
  EXPECT_FALSE(other.isCalibrated());
  EXPECT_THROW(other.isOnBlack(), std::runtime_error);
}

struct StoredSetCase {
  const char* name;
  const char* thresholds;
};

class NonFiniteStoredSetTest : public IRSensorTest, public ::testing::WithParamInterface<StoredSetCase> {};

// A stored set holding NaN or an infinity is logged and not applied, so the sensor stays
// uncalibrated and its queries still throw.
TEST_P(NonFiniteStoredSetTest, IsNotAppliedAtConstruction) {
  writeText("tarvio.calibration.yml",
            std::string("root:\n  ir-calibration:\n    default_port3:\n") + GetParam().thresholds);
  CapturedLog log;
  IRSensor sensor(3);
  const std::string text = log.text();
  EXPECT_FALSE(sensor.isCalibrated());
  EXPECT_THROW(sensor.isOnBlack(), std::runtime_error);
  EXPECT_NE(text.find("IRSensor port 3: stored calibration (set 'default_port3') holds a non-finite threshold"),
            std::string::npos)
      << text;
}

INSTANTIATE_TEST_SUITE_P(
    IRSensor, NonFiniteStoredSetTest,
    ::testing::Values(StoredSetCase{"WhiteNaN", "      white_tresh: .nan\n      black_tresh: 850\n"},
                      StoredSetCase{"BlackInfinite", "      white_tresh: 150\n      black_tresh: .inf\n"},
                      StoredSetCase{"WhiteMinusInfinite", "      white_tresh: -.inf\n      black_tresh: 850\n"}),
    [](const ::testing::TestParamInfo<StoredSetCase>& info) { return std::string(info.param.name); });

TEST_F(IRSensorTest, ConstructionLogsWhetherAStoredSetWasApplied) {
  writeText("tarvio.calibration.yml",
            "root:\n  ir-calibration:\n    default_port3:\n      white_tresh: 150.5\n      black_tresh: 850\n");
  // Debug level is raised before capturing so the construction messages are emitted, and it is put
  // back to info once the text has been taken.
  logging::set_global_level(logging::Level::debug);
  CapturedLog log;
  { IRSensor stored(3); }
  { IRSensor other(4); }
  const std::string text = log.text();
  logging::set_global_level(logging::Level::info);

  // 150.5 shows that a stored threshold keeps its fraction and is logged with six decimals.
  EXPECT_NE(text.find("IRSensor port 3: applied stored calibration (white=150.500000, black=850.000000).\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("IRSensor port 4: no stored calibration found (set 'default_port4'); sensor stays "
                      "uncalibrated until calibrated.\n"),
            std::string::npos)
      << text;
}

// A calibration file that cannot be parsed makes construction throw, and port 5 must be gone from
// the AnalogSensor registry afterwards.
TEST_F(IRSensorTest, UnreadableCalibrationFileReleasesThePort) {
  writeText("tarvio.calibration.yml", "root: [broken\n");
  EXPECT_THROW(IRSensor sensor(5), std::runtime_error);
  EXPECT_FALSE(AnalogSensor::registry_.contains(5));
}

// Ports 0 to 5 all get past the range check in the tests above; 6 and -1 throw out_of_range.
TEST_F(IRSensorTest, PortOutOfRangeIsRefused) {
  EXPECT_THROW(IRSensor sensor(6), std::out_of_range);
  EXPECT_THROW(IRSensor sensor(-1), std::out_of_range);
}

// variance divides by the count: the squared deviations from 2.5 are 2.25, 0.25, 0.25 and 2.25,
// summing to 5, and 5 / 4 = 1.25. Empty input gives 0 for all three.
TEST(IRSensorStatistics, MeanVarianceAndDeviation) {
  const std::vector<float> values{1, 2, 3, 4};
  EXPECT_FLOAT_EQ(IRSensor::mean(values), 2.5F);
  EXPECT_FLOAT_EQ(IRSensor::variance(values, 2.5F), 1.25F);
  EXPECT_FLOAT_EQ(IRSensor::stddev(values), std::sqrt(1.25F));
  EXPECT_EQ(IRSensor::mean({}), 0.0F);
  EXPECT_EQ(IRSensor::variance({}, 3.0F), 0.0F);
  EXPECT_EQ(IRSensor::stddev({}), 0.0F);
}

}  // namespace
