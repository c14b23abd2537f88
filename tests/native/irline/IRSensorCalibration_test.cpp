/*
 * Tests the IR line sensor calibration procedure: confirm-message formatting, set keys, taking
 * thresholds from the stored calibration YAML file, timed sampling, and a full run on a simulated
 * table. Each test runs in an empty temporary working directory, where tarvio.calibration.yml is
 * written and read. The fixture subscribes to the screen renderer's state listener, so the state
 * JSON messages the procedure emits are checked in order. A third argument of true takes
 * thresholds from the file; false samples the sensors for the given duration in seconds.
 */
#include <libtvo/irline/IRSensorCalibration.h>

#include <libtvo/calibration/CalibrationStore.h>
#include <libtvo/irline/ScreenRender.h>
#include <libtvo/map/WorldMap.h>
#include <libtvo/sim/SimTypes.h>
#include <libtvo/sim/SimWorld.h>
#include <platform/mock/core/MockPlatform.h>

#include "../support/FileSizeLimit.h"
#include "../support/TemporaryWorkingDirectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using libtvo::calibration_store::CalibrationStore;
using libtvo::calibration_store::CalibrationType;
using libtvo::hal::screen_render::ScreenRender;
using libtvo::sensors::ir::IRSensor;
using libtvo::sensors::ir::IRSensorCalibration;
using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;
using tarvio::testing::FileSizeLimit;
using tarvio::testing::TemporaryWorkingDirectory;
using tarvio::testing::writeText;

// State messages the screen receives when sampling begins and when an attempt fails.
constexpr const char* kReadData = R"({"type":"IR","state":"readData"})";
constexpr const char* kRetrying = R"({"type":"IR","state":"retrying"})";

// Runs in an empty working directory and records the screen's state messages.
class CalibrationProcedureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records every state message; TearDown clears the listener so the singleton renderer never
    // calls into a destroyed fixture.
    ScreenRender::instance().setStateListener([this](const std::string& json) { states.push_back(json); });
  }
  void TearDown() override { ScreenRender::instance().setStateListener(nullptr); }

  TemporaryWorkingDirectory workingDirectory;
  std::vector<std::string> states;
};

TEST_F(CalibrationProcedureTest, ConfirmMessageListsBlackBeforeWhiteInStreamFormat) {
  IRSensor left(0);
  IRSensor right(1);
  left.setCalibration(900, 100);
  right.setCalibration(1023.25F, 123.456F);
  EXPECT_EQ(IRSensorCalibration::confirmMessage({&left, &right}),
            R"({"type":"IR","state":"confirm","sensors":[{"black_thresh":900,"white_thresh":100},)"
            R"({"black_thresh":1023.25,"white_thresh":123.456}]})");
  right.setCalibration(1.5e7F, 0.00001F);
  EXPECT_EQ(IRSensorCalibration::confirmMessage({&right}),
            R"({"type":"IR","state":"confirm","sensors":[{"black_thresh":1.5e+07,"white_thresh":1e-05}]})");
  EXPECT_EQ(IRSensorCalibration::confirmMessage({}), R"({"type":"IR","state":"confirm","sensors":[]})");
}

TEST_F(CalibrationProcedureTest, KeysJoinSetNameAndPort) {
  IRSensor sensor(4);
  EXPECT_EQ(IRSensorCalibration::setKey("table2", sensor), "table2_port4");
}

TEST_F(CalibrationProcedureTest, StoredSetsAreTakenAndWrittenBack) {
  // The file's keys are spelled white_tresh and black_tresh, and set names are the prefix, _port
  // and the sensor's port.
  writeText("tarvio.calibration.yml",
            "root:\n  ir-calibration:\n"
            "    table_port0:\n      white_tresh: 120\n      black_tresh: 880\n"
            "    table_port1:\n      white_tresh: 90\n      black_tresh: 910\n");
  IRSensor left(0);
  IRSensor right(1);
  // Stored mode reads table_port0 and table_port1, applies them, sends one confirm and no
  // readData, and writes the sets back.
  ASSERT_TRUE(IRSensorCalibration::calibrateSensors({&left, &right}, 5.0F, true, "table"));

  EXPECT_EQ(ScreenRender::instance().currentScreenSetting(), "calibrate_sensors");
  EXPECT_EQ(states, std::vector<std::string>{R"({"type":"IR","state":"confirm","sensors":[)"
                                             R"({"black_thresh":880,"white_thresh":120},)"
                                             R"({"black_thresh":910,"white_thresh":90}]})"});
  EXPECT_TRUE(right.isCalibrated());
  EXPECT_EQ(right.whiteThreshold(), 90);
  EXPECT_EQ(right.blackThreshold(), 910);
  // Readings are stored white first, then black.
  EXPECT_EQ(CalibrationStore::instance().getReadings(CalibrationType::IR, "table_port0"),
            (std::vector<float>{120, 880}));
}

// A missing stored set is a failed attempt, not thresholds of zero.
TEST_F(CalibrationProcedureTest, MissingStoredSetAsksForRetryAndStoresNothing) {
  const std::string file = "root:\n  ir-calibration:\n    table_port0:\n      white_tresh: 120\n      black_tresh: 880\n";
  writeText("tarvio.calibration.yml", file);
  IRSensor left(0);
  IRSensor right(1);

  ::testing::internal::CaptureStderr();
  // table_port1 is missing, so the whole attempt fails. The log names the missing set, a retry is
  // sent, neither sensor changes and the file is untouched.
  EXPECT_FALSE(IRSensorCalibration::calibrateSensors({&left, &right}, 5.0F, true, "table"));
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("table_port1"), std::string::npos) << log;
  EXPECT_EQ(states, std::vector<std::string>{kRetrying});
  EXPECT_FALSE(left.isCalibrated()) << "no sensor takes a partial set";
  EXPECT_FALSE(right.isCalibrated());
  EXPECT_EQ(tarvio::testing::readText("tarvio.calibration.yml"), file);
}

struct StoredValueCase {
  const char* name;
  const char* white;
  const char* black;
  bool throws;  // a value that is no number at all
};

class StoredValueTest : public CalibrationProcedureTest, public ::testing::WithParamInterface<StoredValueCase> {};

// A stored set that cannot serve as thresholds changes no sensor, not even one
// whose own set is good, and stores nothing. NaN or infinity asks for a retry;
// a value that is no number is an error of the file.
TEST_P(StoredValueTest, UnusableSetChangesNoSensor) {
  const StoredValueCase& c = GetParam();
  IRSensor left(0);
  IRSensor right(1);
  // left starts calibrated so the test can show it keeps 800 and 200 despite its own good stored
  // set.
  left.setCalibration(800, 200);
  const std::string file = std::string("root:\n  ir-calibration:\n") +
                           "    table_port0:\n      white_tresh: 120\n      black_tresh: 880\n" +
                           "    table_port1:\n      white_tresh: " + c.white + "\n      black_tresh: " + c.black + "\n";
  writeText("tarvio.calibration.yml", file);

  ::testing::internal::CaptureStderr();
  // .nan, .inf and -.inf parse as non-finite floats and lead to a retry; "dark" cannot be parsed
  // as a number and throws.
  if (c.throws) {
    EXPECT_THROW(IRSensorCalibration::calibrateSensors({&left, &right}, 5.0F, true, "table"), std::runtime_error);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(states.empty()) << "neither retry nor confirm";
  } else {
    EXPECT_FALSE(IRSensorCalibration::calibrateSensors({&left, &right}, 5.0F, true, "table"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Stored calibration for set 'table_port1' holds a non-finite threshold."), std::string::npos)
        << log;
    EXPECT_EQ(states, std::vector<std::string>{kRetrying});
  }
  EXPECT_EQ(left.whiteThreshold(), 200);
  EXPECT_EQ(left.blackThreshold(), 800);
  EXPECT_FALSE(right.isCalibrated());
  EXPECT_EQ(tarvio::testing::readText("tarvio.calibration.yml"), file);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredValueTest,
                         ::testing::Values(StoredValueCase{"NaNWhite", ".nan", "880", false},
                                           StoredValueCase{"InfiniteBlack", "120", ".inf", false},
                                           StoredValueCase{"NegativeInfiniteWhite", "-.inf", "880", false},
                                           StoredValueCase{"NoNumber", "dark", "880", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FileErrorCase {
  const char* name;
  const char* file;
  rlim_t sizeLimit;  // 0: none
};

class FileErrorTest : public CalibrationProcedureTest, public ::testing::WithParamInterface<FileErrorCase> {};

// An error of the calibration file, in reading the sets or in writing them
// back, leaves the procedure without a confirm message.
TEST_P(FileErrorTest, FileErrorSendsNoConfirmMessage) {
  IRSensor sensor(0);
  writeText("tarvio.calibration.yml", GetParam().file);
  {
    // The size limit, when given, lasts only for the call in this block, so writing back the sets
    // fails while the test's own writes before and reads after succeed.
    std::optional<FileSizeLimit> limit;
    if (GetParam().sizeLimit > 0) {
      limit.emplace(GetParam().sizeLimit);
    }
    EXPECT_THROW(IRSensorCalibration::calibrateSensors({&sensor}, 5.0F, true, "table"), std::runtime_error);
  }
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(tarvio::testing::readText("tarvio.calibration.yml"), GetParam().file);
}

// Unreadable fails while parsing the broken YAML; Unwritable parses fine but fails when writing
// back under a 16-byte file size limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileErrorTest,
    ::testing::Values(FileErrorCase{"Unreadable", "root: [broken\n", 0},
                      FileErrorCase{"Unwritable",
                                    "root:\n  ir-calibration:\n    table_port0:\n      white_tresh: 120\n"
                                    "      black_tresh: 880\n",
                                    16}),
    [](const auto& info) { return std::string(info.param.name); });

// Stored mode with no sensors still confirms an empty list and writes nothing, so the file is
// never created.
TEST_F(CalibrationProcedureTest, StoredSetsForNoSensorsConfirmAnEmptyList) {
  EXPECT_TRUE(IRSensorCalibration::calibrateSensors({}, 5.0F, true, "default"));
  EXPECT_EQ(states, std::vector<std::string>{R"({"type":"IR","state":"confirm","sensors":[]})"});
  EXPECT_FALSE(std::filesystem::exists("tarvio.calibration.yml"));
}

TEST_F(CalibrationProcedureTest, SamplingNoSensorsCollectsNothing) {
  ::testing::internal::CaptureStderr();
  // Sampling zero sensors collects no values and fails after readData, without a retry message.
  EXPECT_FALSE(IRSensorCalibration::calibrateSensors({}, 0.0F, false, "default"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("No sensor values collected."), std::string::npos);
  EXPECT_EQ(states, std::vector<std::string>{kReadData});
}

TEST_F(CalibrationProcedureTest, NoTimeToSampleFailsAtTheFirstSensor) {
  IRSensor left(0);
  IRSensor right(1);
  right.setCalibration(800, 200);

  ::testing::internal::CaptureStderr();
  // A zero duration collects no readings, so the first sensor aborts, one retry is sent and
  // nothing is stored.
  EXPECT_FALSE(IRSensorCalibration::calibrateSensors({&left, &right}, 0.0F, false, "default"));
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("Calibration aborted: no values provided."), std::string::npos);
  EXPECT_NE(log.find("Retrying..."), std::string::npos);
  EXPECT_EQ(states, (std::vector<std::string>{kReadData, kRetrying}));
  EXPECT_FALSE(std::filesystem::exists("tarvio.calibration.yml"));
}

TEST_F(CalibrationProcedureTest, CollectionGivesEverySensorTheSameNumberOfReadings) {
  IRSensor left(0);
  IRSensor right(1);
  // Even a zero duration returns one empty vector per sensor.
  const auto none = IRSensorCalibration::collectValues({&left, &right}, 0.0F);
  EXPECT_EQ(none, (std::vector<std::vector<float>>{{}, {}}));

  const auto values = IRSensorCalibration::collectValues({&left, &right}, 0.05F);
  ASSERT_EQ(values.size(), 2U);
  EXPECT_GE(values[0].size(), 1U);
  // The test expects equal reading counts for both sensors, at least one each.
  EXPECT_EQ(values[0].size(), values[1].size());
}

TEST_F(CalibrationProcedureTest, DurationMustBeFinite) {
  IRSensor sensor(0);
  for (const float duration : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    EXPECT_THROW(IRSensorCalibration::collectValues({&sensor}, duration), std::invalid_argument);
  }
  // A negative duration does not throw and yields no readings, unlike NaN or infinity.
  EXPECT_EQ(IRSensorCalibration::collectValues({&sensor}, -3.0F), std::vector<std::vector<float>>{{}});
}

// A sensor whose readings the test chooses: they repeat the given pattern.
class PatternSensor : public IRSensor {
 public:
  PatternSensor(int port, std::vector<int> pattern) : IRSensor(port), pattern_(std::move(pattern)) {}
  // reads_ is mutable because read() is const; readings cycle through the pattern, so {100, 900}
  // gives 100, 900, 100, and so on.
  int read() const override { return pattern_[reads_++ % pattern_.size()]; }

 private:
  std::vector<int> pattern_;
  mutable std::size_t reads_ = 0;
};

// The first sensor keeps what it learnt; the attempt fails as a whole.
TEST_F(CalibrationProcedureTest, FailureAtTheSecondSensorKeepsTheFirstAndStoresNothing) {
  // left alternates 100 and 900, giving white 100 and black 900; right always reads 500, a range
  // of 0, so it aborts the attempt.
  PatternSensor left(0, {100, 900});
  PatternSensor right(1, {500});

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(IRSensorCalibration::calibrateSensors({&left, &right}, 0.3F, false, "table"));
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("Calibration aborted: insufficient sensor range (0.000000)."), std::string::npos) << log;
  EXPECT_TRUE(left.isCalibrated());
  EXPECT_EQ(left.whiteThreshold(), 100);
  EXPECT_EQ(left.blackThreshold(), 900);
  EXPECT_FALSE(right.isCalibrated());
  EXPECT_EQ(states, (std::vector<std::string>{kReadData, kRetrying}));
  EXPECT_FALSE(std::filesystem::exists("tarvio.calibration.yml"));
}

// A robot on a simulated table whose two front line sensors (analog ports 0 and
// 1) start on a 6 cm wide line. Every analog read advances the world by 20 ms of
// simulated time, whatever the wall clock does.
class SimulatedLine {
 public:
  static constexpr float kLineX = 55.0F;
  static constexpr float kSensorForward = 5.0F;

  // The robot starts at x 50, y 50, so its sensors sit 5 cm ahead at x 55, the line's centre, 2 cm
  // to either side.
  SimulatedLine() {
    libtvo::map::WorldMap table;
    table.parseFtmap(R"({"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 200, "heightCm": 100},
                         "lines": [{"kind": "line", "startX": 55, "startY": 0, "endX": 55, "endY": 100, "widthCm": 6}]})");
    platform_.configureSim(libtvo::sim::RobotConfig{}, libtvo::sim::SimMotorMap{}, std::move(table),
                           libtvo::sim::Pose2D{kLineX - kSensorForward, 50.0F, 0.0F});
    platform_.withSim([](libtvo::sim::SimWorld& world) {
      world.attachLineSensor(0, kSensorForward, 2.0F, "left");
      world.attachLineSensor(1, kSensorForward, -2.0F, "right");
    });
    // The lambda owns its time counter, which starts at 0 s.
    platform_.setClockSource([time = 0.0]() mutable { return time += 0.02; });
    platform_.setAutoTickEnabled(true);
  }
  // Undoes every change to the shared singleton, stopping the motors first, so later tests get a
  // platform with no sim, clock source or auto tick.
  ~SimulatedLine() {
    platform_.setMotor(0, MotorDir::OFF, 0);
    platform_.setMotor(1, MotorDir::OFF, 0);
    platform_.setAutoTickEnabled(false);
    platform_.setClockSource({});
    platform_.detachSim();
  }
  SimulatedLine(const SimulatedLine&) = delete;
  SimulatedLine& operator=(const SimulatedLine&) = delete;

  void driveForward(int percent) {
    // The value passed is percent times 4, for example 30 percent gives 120.
    platform_.setMotor(0, MotorDir::FORWARD, static_cast<std::uint32_t>(percent * 4));
    platform_.setMotor(1, MotorDir::FORWARD, static_cast<std::uint32_t>(percent * 4));
  }
  float x() const { return platform_.simPose().x; }

 private:
  MockPlatform& platform_ = MockPlatform::instance();
};

TEST_F(CalibrationProcedureTest, CalibratesWhileTheRobotLeavesTheLine) {
  SimulatedLine line;
  IRSensor left(0);
  IRSensor right(1);
  // On the line the sensor reads 1023, which later becomes the black threshold.
  ASSERT_EQ(left.read(), 1023) << "starts on the line";
  line.driveForward(30);

  ASSERT_TRUE(IRSensorCalibration::calibrateSensors({&left, &right}, 0.3F, false, "table2"));

  // A robot x above 53 puts the sensors beyond 58 cm, the far edge of the 6 cm line, which spans
  // 52 to 58.
  EXPECT_GT(line.x(), SimulatedLine::kLineX - SimulatedLine::kSensorForward + 3.0F) << "left the line";
  EXPECT_EQ(states, (std::vector<std::string>{kReadData, R"({"type":"IR","state":"confirm","sensors":[)"
                                                         R"({"black_thresh":1023,"white_thresh":0},)"
                                                         R"({"black_thresh":1023,"white_thresh":0}]})"}));
  const CalibrationStore& store = CalibrationStore::instance();
  EXPECT_EQ(store.getSetNames(CalibrationType::IR), (std::vector<std::string>{"table2_port0", "table2_port1"}));
  // The stored readings are white 0, then black 1023.
  EXPECT_EQ(store.getReadings(CalibrationType::IR, "table2_port1"), (std::vector<float>{0, 1023}));
}

}  // namespace
