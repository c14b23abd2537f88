/*
 * Checks SimWorld's motor interface and setup. It covers how percent and back-EMF velocity
 * commands become target wheel speeds, how back-EMF and encoder reads follow the wheel and
 * saturate, and how drivetrain maps bind ports to wheels. It also covers how setPose, setMap and
 * configure reset the layer, the trace and the wheel state. Most tests use quickMotors, so that a
 * single 0.1 s tick settles the wheel and reads can be compared with exact values.
 */
#include <libtvo/sim/SimWorld.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <ostream>
#include <algorithm>
#include <string>
#include <vector>

namespace {

using libtvo::map::WorldMap;
using libtvo::sim::DrivetrainKind;
using libtvo::sim::RobotConfig;
using libtvo::sim::SimMotorMap;
using libtvo::sim::SimWorld;

// A motor that reaches its target within one step of 0.1 s.
SimMotorMap quickMotors() {
  SimMotorMap motors;
  motors.motor_time_constant_sec = 1e-4f;
  return motors;
}

WorldMap mapFromDocument(const std::string& json) {
  WorldMap map;
  map.parseFtmap(json);
  return map;
}

// A default world has two active wheels and no wheel on port 2, so portToWheelIndex returns -1
// there.
TEST(SimWorld, DefaultWorldReadsZero) {
  SimWorld world;
  EXPECT_EQ(world.motorBemf(0), 0);
  EXPECT_EQ(world.motorPositionTicks(0), 0);
  EXPECT_EQ(world.currentLayer(), 0);
  EXPECT_EQ(world.activeWheelCount(), 2u);
  EXPECT_EQ(world.portToWheelIndex(2), -1);
}

// Without setOdometryDrift, odometry must match the true pose even on the curve that the unequal
// commands 60 and 40 drive.
TEST(SimWorld, DriftBiasesStartAtOne) {
  SimWorld world;
  world.setMotorCommand(0, 60);
  world.setMotorCommand(1, 40);
  for (int i = 0; i < 20; ++i) {
    world.tick(0.05f);
  }
  EXPECT_NEAR(world.odometryPose().x, world.pose().x, 1e-3f);
  EXPECT_NEAR(world.odometryPose().y, world.pose().y, 1e-3f);
  EXPECT_NEAR(world.odometryPose().theta, world.pose().theta, 1e-5f);
}

TEST(SimWorld, PercentCommandsAreClampedPerPort) {
  SimWorld world;
  // Percent maps at 0.3 rad/s each (50 gives 15 further down), so 150 clamps to the full 30 rad/s
  // and -250 to -30.
  world.setMotorCommand(0, 150);
  EXPECT_FLOAT_EQ(world.targetOmega(0), 30.0f);
  world.setMotorCommand(0, -250);
  EXPECT_FLOAT_EQ(world.targetOmega(0), -30.0f);
  // Port 4 reaches no wheel, so wheel 0 keeps its -30. INT_MIN must clamp to -30 like any other
  // large negative percent.
  world.setMotorCommand(4, 50);
  world.setMotorCommand(1, INT_MIN);
  EXPECT_FLOAT_EQ(world.targetOmega(0), -30.0f);
  EXPECT_FLOAT_EQ(world.targetOmega(1), -30.0f);
}

TEST(SimWorld, VelocityCommandIsInBackEmfUnits) {
  SimWorld world;
  // 10 back-EMF units ask for 8.7266 rad/s. Port 7 reaches no wheel, so wheel 1's target stands.
  world.setMotorVelocityCommand(1, 10);
  EXPECT_NEAR(world.targetOmega(1), 8.7266f, 1e-4f);
  world.setMotorVelocityCommand(7, 10);
  EXPECT_NEAR(world.targetOmega(1), 8.7266f, 1e-4f);
}

TEST(SimWorld, BackEmfAndTicksFollowTheWheel) {
  SimWorld world;
  world.configure(RobotConfig{}, quickMotors());
  world.setMotorVelocityCommand(0, 10);
  world.tick(0.1f);
  EXPECT_NEAR(world.wheelOmegaLeft(), 8.7266f, 1e-4f);
  // The settled wheel reads back exactly the commanded 10 units, while the undriven port 1 reads
  // 0.
  EXPECT_EQ(world.motorBemf(0), 10);
  EXPECT_EQ(world.motorPositionTicks(0), 200);  // 10 ticks per 5 ms for 0.1 s
  EXPECT_EQ(world.motorBemf(1), 0);
}

// An inverted left wheel turns the opposite way, and its bemf and tick reads carry that negative
// sign too.
TEST(SimWorld, InvertedWheelReportsItsOwnMotion) {
  SimWorld world;
  SimMotorMap motors = quickMotors();
  motors.left_inverted = true;
  world.configure(RobotConfig{}, motors);
  world.setMotorVelocityCommand(0, 10);
  world.tick(0.1f);
  EXPECT_NEAR(world.wheelOmegaLeft(), -8.7266f, 1e-4f);
  EXPECT_EQ(world.motorBemf(0), -10);
  EXPECT_EQ(world.motorPositionTicks(0), -200);
}

TEST(SimWorld, MecanumWheelsSharingAPortReportTheFirst) {
  SimWorld world;
  SimMotorMap motors = quickMotors();
  motors.kind = DrivetrainKind::MECANUM;
  motors.fl_port = motors.fr_port = motors.bl_port = motors.br_port = 0;
  motors.fr_inverted = true;
  world.configure(RobotConfig{}, motors);
  world.setMotorCommand(0, 50);
  world.tick(0.1f);
  EXPECT_EQ(world.portToWheelIndex(0), 0);
  EXPECT_FLOAT_EQ(world.targetOmega(2), 15.0f);
  EXPECT_FLOAT_EQ(world.targetOmega(1), -15.0f);
  EXPECT_NEAR(world.wheelOmegaLeft(), 15.0f, 1e-4f);
  EXPECT_NEAR(world.wheelOmegaRight(), -15.0f, 1e-4f);
  EXPECT_EQ(world.motorBemf(0), 17);  // 15 rad/s in ticks per 5 ms, wheel 0
}

// In a differential drive, every wheel index from 1 up resolves to the right wheel. So index 2
// reports its port 3 and index 3 its inversion.
TEST(SimWorld, DifferentialWheelIndicesBeyondOneAreTheRightWheel) {
  SimWorld world;
  SimMotorMap motors;
  motors.right_port = 3;
  motors.right_inverted = true;
  world.configure(RobotConfig{}, motors);
  EXPECT_EQ(world.wheelPort(2), 3);
  EXPECT_TRUE(world.wheelInverted(3));
  EXPECT_EQ(world.portToWheelIndex(3), 1);
}

// A wheel mapped to port 9 gets no target even when port 9 is commanded.
TEST(SimWorld, WheelOnAPortAboveThreeHasNoTarget) {
  SimWorld world;
  SimMotorMap motors;
  motors.left_port = 9;
  world.configure(RobotConfig{}, motors);
  world.setMotorCommand(9, 100);
  EXPECT_EQ(world.targetOmega(0), 0.0f);
}

// Reads never overflow the int range: a scale of 0 or less is floored to 1e-9 and
// the quotient saturates; NaN reads 0.
struct SaturationCase {
  float ticksToRad;
  int percent;
  int expectedBemf;
  int expectedTicks;
};

std::ostream& operator<<(std::ostream& out, const SaturationCase& c) {
  return out << "ticks_to_rad " << c.ticksToRad << ", " << c.percent << " percent";
}

class ReadSaturation : public testing::TestWithParam<SaturationCase> {};

TEST_P(ReadSaturation, ReadsSaturateToTheIntRange) {
  const auto c = GetParam();
  SimMotorMap motors = quickMotors();
  motors.ticks_to_rad = c.ticksToRad;
  SimWorld running;
  running.configure(RobotConfig{}, motors);
  running.setMotorCommand(0, c.percent);
  running.tick(0.1f);
  EXPECT_EQ(running.motorBemf(0), c.expectedBemf);
  EXPECT_EQ(running.motorPositionTicks(0), c.expectedTicks);
}

// Scale 0 with ±100 percent saturates to INT_MAX or INT_MIN, and -1 is floored the same way as 0.
// NaN reads 0. A zero command reads 0 even at scale 0, since 0 over the floor stays 0.
INSTANTIATE_TEST_SUITE_P(Scales, ReadSaturation,
                         testing::Values(SaturationCase{0.0f, 100, INT_MAX, INT_MAX},
                                         SaturationCase{0.0f, -100, INT_MIN, INT_MIN},
                                         SaturationCase{-1.0f, 100, INT_MAX, INT_MAX},
                                         SaturationCase{NAN, 100, 0, 0}, SaturationCase{0.0f, 0, 0, 0}));

// Noise must repeat across fresh worlds, so two runs give identical reads. Within one run, the
// eight reads must not all be equal.
TEST(SimWorld, BackEmfNoiseRepeatsFromRunToRun) {
  auto sample = [] {
    SimWorld world;
    SimMotorMap motors = quickMotors();
    motors.bemf_noise_stddev = 3.0f;
    world.configure(RobotConfig{}, motors);
    world.setMotorCommand(0, 40);
    world.tick(0.1f);
    std::vector<int> reads;
    for (int i = 0; i < 8; ++i) {
      reads.push_back(world.motorBemf(0));
    }
    return reads;
  };
  const auto first = sample();
  EXPECT_EQ(first, sample());
  EXPECT_NE(std::count(first.begin(), first.end(), first.front()), 8);
}

// setPose picks the layer with id ground, which is index 1 here because platform is listed first.
// It also records the pose as the trace's first entry and resets odometry to it.
TEST(SimWorld, SetPoseStartsOnTheGroundLayer) {
  const std::string doc = R"({"format": "flowchart-table-map", "version": 2,
    "table": {"widthCm": 200, "heightCm": 100},
    "layers": [{"id": "platform"}, {"id": "ground"}]})";
  SimWorld world;
  world.setMap(mapFromDocument(doc));
  world.setPose({10, 20, 0.5f});
  EXPECT_EQ(world.currentLayer(), 1);
  ASSERT_EQ(world.trace().size(), 1u);
  EXPECT_EQ(world.trace()[0].x, 10.0f);
  EXPECT_EQ(world.odometryPose().theta, 0.5f);

  // A map set afterwards keeps the layer chosen before.
  world.setMap(WorldMap{});
  // setMap leaves the layer alone; only the next setPose, on a map with no layers, falls back to
  // 0.
  EXPECT_EQ(world.currentLayer(), 1);
  world.setPose({0, 0, 0});
  EXPECT_EQ(world.currentLayer(), 0);
}

// This version-1 document lists no layers, so setPose resets the layer set before to 0.
TEST(SimWorld, SetPoseOnAVersionOneMapStartsOnLayerZero) {
  SimWorld world;
  world.setMap(mapFromDocument(
      R"({"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 200, "heightCm": 100}})"));
  world.setCurrentLayer(5);
  world.setPose({1, 2, 0});
  EXPECT_EQ(world.currentLayer(), 0);
}

// configure zeroes wheel speed, ticks and yaw rate but keeps the pose, so the next tick leaves x
// where it was. The trace gains one entry per tick, three in all here.
TEST(SimWorld, ConfigureStopsTheWheelsAndKeepsThePose) {
  SimWorld world;
  world.setMotorCommand(0, 100);
  world.setMotorCommand(1, 100);
  world.tick(0.1f);
  world.tick(0.1f);
  const auto pose = world.pose();
  ASSERT_GT(pose.x, 1.0f);
  world.configure(RobotConfig{}, SimMotorMap{});
  EXPECT_EQ(world.wheelOmegaLeft(), 0.0f);
  EXPECT_EQ(world.motorPositionTicks(0), 0);
  EXPECT_EQ(world.yawRateRadS(), 0.0f);
  EXPECT_EQ(world.pose().x, pose.x);
  world.tick(0.1f);
  EXPECT_EQ(world.pose().x, pose.x);
  EXPECT_EQ(world.trace().size(), 3u);
}

}  // namespace
