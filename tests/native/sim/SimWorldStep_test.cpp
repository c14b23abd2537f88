/*
 * Checks how SimWorld moves a robot through tick and applyLayerTransitions. The tests cover the
 * first-order wheel response to percent commands, the rejection of unusable time steps, friction
 * and drag, drift-scaled odometry, table walls, and layer changes when a step crosses a ramp edge.
 * Each test builds its own world, sets a pose and motor commands, then ticks or calls
 * applyLayerTransitions directly and reads the result. Ramp maps are JSON text built by
 * rampDocument and ramp and parsed through WorldMap::parseFtmap.
 */
#include <libtvo/sim/SimWorld.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using libtvo::map::MapSegment;
using libtvo::map::WorldMap;
using libtvo::sim::DrivetrainKind;
using libtvo::sim::Pose2D;
using libtvo::sim::RobotConfig;
using libtvo::sim::SimMotorMap;
using libtvo::sim::SimWorld;

// Default robot and motor settings with only the drivetrain switched to mecanum, so the strafing
// test can drive four ports.
SimWorld mecanumWorld() {
  SimWorld world;
  SimMotorMap motors;
  motors.kind = DrivetrainKind::MECANUM;
  world.configure(RobotConfig{}, motors);
  return world;
}

// The expected 18.964 rad/s matches a first-order approach to the 30 rad/s of a full command over
// one 0.1 s time constant: 30 x (1 - e^-1) = 18.964. Equal wheels give no yaw, so theta and yaw
// rate must stay exactly zero.
TEST(SimWorldTick, StepResponseOfBothWheels) {
  SimWorld world;
  world.setMotorCommand(0, 100);
  world.setMotorCommand(1, 100);
  world.tick(0.1f);
  EXPECT_NEAR(world.wheelOmegaLeft(), 18.964f, 1e-3f);
  EXPECT_NEAR(world.wheelOmegaRight(), 18.964f, 1e-3f);
  EXPECT_NEAR(world.pose().x, 5.69f, 1e-2f);
  EXPECT_EQ(world.pose().theta, 0.0f);
  EXPECT_EQ(world.yawRateRadS(), 0.0f);
}

// Every dt in the list must be refused outright: the wheel stays at rest, the pose keeps what
// setPose gave, and the trace holds only the entry setPose recorded.
class NoStepDt : public testing::TestWithParam<float> {};

TEST_P(NoStepDt, ChangesNothing) {
  SimWorld world;
  world.setPose({10, 10, 0});
  world.setMotorCommand(0, 100);
  world.tick(GetParam());
  EXPECT_EQ(world.wheelOmegaLeft(), 0.0f);
  EXPECT_EQ(world.pose().x, 10.0f);
  EXPECT_EQ(world.trace().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dts, NoStepDt,
                         testing::Values(0.0f, -0.1f, std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity()));

// With only the right wheel driven, both yaw rate and theta come out positive, which this test
// takes as a left turn.
TEST(SimWorldTick, RightWheelAloneTurnsLeft) {
  SimWorld world;
  world.setMotorCommand(1, 50);
  world.tick(0.1f);
  EXPECT_GT(world.yawRateRadS(), 0.0f);
  EXPECT_GT(world.pose().theta, 0.0f);
}

// Commands of +50, -50, -50, +50 on ports 0 to 3 must move the robot purely along +y. The x
// position stays at 100, the yaw rate is zero, and odometry tracks the same y because no drift
// bias is set.
TEST(SimWorldTick, MecanumStrafesLeftInBothPoses) {
  SimWorld world = mecanumWorld();
  world.setPose({100, 100, 0});
  world.setMotorCommand(0, 50);
  world.setMotorCommand(1, -50);
  world.setMotorCommand(2, -50);
  world.setMotorCommand(3, 50);
  for (int i = 0; i < 5; ++i) {
    world.tick(0.02f);
  }
  const float omega = world.wheelOmegaLeft();
  EXPECT_GT(omega, 0.0f);
  EXPECT_EQ(world.yawRateRadS(), 0.0f);
  EXPECT_FLOAT_EQ(world.pose().x, 100.0f);
  EXPECT_GT(world.pose().y, 100.0f);
  EXPECT_FLOAT_EQ(world.odometryPose().y, world.pose().y);
}

// Coulomb friction of 50 rad/s² on otherwise default motors, shared by the static and coasting
// tests.
SimWorld frictionWorld() {
  SimWorld world;
  SimMotorMap motors;
  motors.coulomb_friction_rad_s2 = 50.0f;
  world.configure(RobotConfig{}, motors);
  return world;
}

TEST(SimWorldTick, StaticFrictionHoldsAWheelAtRest) {
  // dt 0.01 with tau 0.1: the acceleration term is 9.516 x the target.
  SimWorld world = frictionWorld();
  world.setMotorCommand(0, 16);  // target 4.8 rad/s: |a| = 45.7
  world.tick(0.01f);
  // 45.7 is below the 50 of friction, so the wheel must not start at all; 57.1 exceeds it, and
  // only the excess acts for the 0.01 s step.
  EXPECT_EQ(world.wheelOmegaLeft(), 0.0f);
  world.setMotorCommand(0, 20);  // target 6 rad/s: |a| = 57.1
  world.tick(0.01f);
  EXPECT_NEAR(world.wheelOmegaLeft(), 0.01f * (6.0f * 9.5163f - 50.0f), 1e-4f);
}

// After spin-up, friction must bring the coasting wheel to exactly zero and never push it past
// zero into reverse, which the per-tick EXPECT_GE checks.
TEST(SimWorldTick, CoastingWheelStopsAtZero) {
  SimWorld world = frictionWorld();
  world.setMotorCommand(0, 100);
  world.tick(0.05f);
  ASSERT_GT(world.wheelOmegaLeft(), 0.5f);
  world.setMotorCommand(0, 0);
  for (int i = 0; i < 10; ++i) {
    world.tick(0.1f);
    EXPECT_GE(world.wheelOmegaLeft(), 0.0f);
  }
  EXPECT_EQ(world.wheelOmegaLeft(), 0.0f);
}

TEST(SimWorldTick, ViscousDragSlowsTheWheel) {
  SimWorld free;
  SimWorld dragged;
  SimMotorMap motors;
  motors.viscous_drag_coeff = 5.0f;
  dragged.configure(RobotConfig{}, motors);
  for (SimWorld* world : {&free, &dragged}) {
    world->setMotorCommand(0, 100);
    world->tick(0.1f);
    world->tick(0.1f);
  }
  // The second step loses dt x drag x omega = 0.1 x 5 x 18.964.
  EXPECT_NEAR(free.wheelOmegaLeft() - dragged.wheelOmegaLeft(), 9.482f, 1e-3f);
}

// With the first drift argument at 0.5 and the others at 1, odometry x on a straight drive must
// come out at half the true x.
TEST(SimWorldTick, OdometryScalesWithTheDriftBias) {
  SimWorld world;
  world.setOdometryDrift(0.5f, 1.0f, 1.0f);
  world.setMotorCommand(0, 80);
  world.setMotorCommand(1, 80);
  for (int i = 0; i < 10; ++i) {
    world.tick(0.05f);
  }
  ASSERT_GT(world.pose().x, 10.0f);
  EXPECT_NEAR(world.odometryPose().x, world.pose().x / 2.0f, 1e-3f);
}

// The robot starts mid-table and drives into the right wall. The pose stops at x 191 without
// drifting in y, while odometry keeps integrating wheel motion past 300. The trace holds the
// setPose entry plus one entry per tick: 1 + 60 = 61.
TEST(SimWorldTick, WallHoldsTheRobotWhileOdometryRunsOn) {
  SimWorld world;
  WorldMap map;
  map.setTable(200, 100);
  world.setMap(map);
  world.setPose({100, 50, 0});
  world.setMotorCommand(0, 100);
  world.setMotorCommand(1, 100);
  for (int i = 0; i < 60; ++i) {
    world.tick(0.05f);
  }
  EXPECT_NEAR(world.pose().x, 191.0f, 1e-3f);  // the box touches the right border
  EXPECT_NEAR(world.pose().y, 50.0f, 1e-3f);
  EXPECT_GT(world.odometryPose().x, 300.0f);
  EXPECT_EQ(world.trace().size(), 61u);
}

// Table 200 x 100; the ramp leaves the ground across x = 100 and reaches the
// platform across x = 120 (document y runs downwards, so edges read top to bottom).
std::string rampDocument(const std::string& transitions) {
  // Layers are indexed in listed order: ground 0, platform 1, upper 2, which every currentLayer
  // check below relies on.
  return R"({"format": "flowchart-table-map", "version": 2, "table": {"widthCm": 200, "heightCm": 100},
    "layers": [{"id": "ground"}, {"id": "platform", "zCm": 10}, {"id": "upper", "zCm": 20}],
    "transitions": [)" + transitions + "]}";
}

// Builds one transition whose from and to edges are vertical lines at fromX and toX spanning the
// full document height, 0 to 100; bidirectional is written as a JSON boolean.
std::string ramp(const std::string& from, const std::string& to, float fromX, float toX, bool bidirectional = true) {
  auto edge = [](float x) {
    return R"({"startX": )" + std::to_string(x) + R"(, "startY": 0, "endX": )" + std::to_string(x) +
           R"(, "endY": 100})";
  };
  return R"({"fromLayer": ")" + from + R"(", "toLayer": ")" + to + R"(", "from": )" + edge(fromX) +
         R"(, "to": )" + edge(toX) + R"(, "bidirectional": )" + (bidirectional ? "true" : "false") + "}";
}

// Parses the map and places the robot at (50, 50) on the ground layer, left of every ramp used in
// these tests.
SimWorld rampWorld(const std::string& transitions) {
  WorldMap map;
  map.parseFtmap(rampDocument(transitions));
  SimWorld world;
  world.setMap(map);
  world.setPose({50, 50, 0});
  return world;
}

TEST(LayerTransitions, StepEndingOnTheEdgesEndPointSwitches) {
  SimWorld world = rampWorld(ramp("ground", "platform", 100, 120));
  // The from edge runs from (100, 100) to (100, 0) in map coordinates.
  world.applyLayerTransitions({90, 0, 0}, {100, 0, 0});
  EXPECT_EQ(world.currentLayer(), 1);
}

TEST(LayerTransitions, StepShortOfTheEdgeKeepsTheLayer) {
  SimWorld world = rampWorld(ramp("ground", "platform", 100, 120));
  // None of these steps counts as a crossing: one stops 0.1 short of the edge, one has zero
  // length, and one lies on the edge line itself.
  world.applyLayerTransitions({90, 50, 0}, {99.9f, 50, 0});
  world.applyLayerTransitions({90, 50, 0}, {90, 50, 0});
  world.applyLayerTransitions({100, 0, 0}, {100, 90, 0});  // along the edge
  EXPECT_EQ(world.currentLayer(), 0);
}

TEST(LayerTransitions, UnknownLayerNeverSwitches) {
  SimWorld world = rampWorld(ramp("ground", "nowhere", 100, 120));
  // The step crosses the from edge, but "nowhere" names no layer in the document, so the
  // transition is ignored.
  world.applyLayerTransitions({90, 50, 0}, {110, 50, 0});
  EXPECT_EQ(world.currentLayer(), 0);
}

TEST(LayerTransitions, FirstCrossedTransitionInMapOrderWins) {
  SimWorld world = rampWorld(ramp("ground", "upper", 105, 130) + ", " + ramp("ground", "platform", 100, 120));
  // Along the step, x 100 is crossed before x 105. The upper ramp is listed first, so list order,
  // not crossing order, picks layer 2.
  world.applyLayerTransitions({90, 50, 0}, {110, 50, 0});
  EXPECT_EQ(world.currentLayer(), 2);
}

TEST(LayerTransitions, OneWayRampIsNotTakenBackwards) {
  SimWorld oneWay = rampWorld(ramp("ground", "platform", 100, 120, false));
  oneWay.setCurrentLayer(1);
  // Starting on the platform, the step crosses the to edge at x 120 heading back toward ground.
  // Only the bidirectional ramp returns the robot to layer 0.
  oneWay.applyLayerTransitions({130, 50, 0}, {110, 50, 0});
  EXPECT_EQ(oneWay.currentLayer(), 1);

  SimWorld twoWay = rampWorld(ramp("ground", "platform", 100, 120, true));
  twoWay.setCurrentLayer(1);
  twoWay.applyLayerTransitions({130, 50, 0}, {110, 50, 0});
  EXPECT_EQ(twoWay.currentLayer(), 0);
}

// Each ramp edge switches only a step that goes onto the ramp: leaving the ramp at
// its far end keeps the layer the ramp gave.
TEST(LayerTransitions, LeavingTheRampAcrossItsOtherEdgeKeepsTheLayer) {
  SimWorld world = rampWorld(ramp("ground", "platform", 100, 120));
  world.applyLayerTransitions({90, 50, 0}, {110, 50, 0});
  EXPECT_EQ(world.currentLayer(), 1);
  // Crossing the to edge at 120 while moving away from the ramp is not a step onto it, so layer 1
  // stays.
  world.applyLayerTransitions({115, 50, 0}, {125, 50, 0});
  EXPECT_EQ(world.currentLayer(), 1);

  // Coming back across x 120 is a step onto the ramp from its far side, and the bidirectional ramp
  // returns layer 0. Leaving across x 100 afterwards changes nothing.
  world.applyLayerTransitions({125, 50, 0}, {115, 50, 0});
  EXPECT_EQ(world.currentLayer(), 0);
  world.applyLayerTransitions({105, 50, 0}, {95, 50, 0});
  EXPECT_EQ(world.currentLayer(), 0);
}

TEST(LayerTransitions, RampWithBothEdgesOnOneLineSwitchesEachWay) {
  // With both edges at x 100, every crossing is a step onto the ramp, so each direction switches.
  SimWorld world = rampWorld(ramp("ground", "platform", 100, 100));
  world.applyLayerTransitions({90, 50, 0}, {110, 50, 0});
  EXPECT_EQ(world.currentLayer(), 1);
  world.applyLayerTransitions({110, 50, 0}, {90, 50, 0});
  EXPECT_EQ(world.currentLayer(), 0);
}

TEST(LayerTransitions, DrivingAcrossTheRampChangesLayer) {
  SimWorld world = rampWorld(ramp("ground", "platform", 100, 120));
  world.setMotorCommand(0, 100);
  world.setMotorCommand(1, 100);
  int ticks = 0;
  // Ticks from x 50 until x reaches the from edge at 100, with a 200-tick cap that ends the loop
  // if it never does. The layer must stay ground until the crossing tick.
  while (world.pose().x < 100.0f && ticks++ < 200) {
    EXPECT_EQ(world.currentLayer(), 0);
    world.tick(0.02f);
  }
  EXPECT_EQ(world.currentLayer(), 1);
}

}  // namespace
