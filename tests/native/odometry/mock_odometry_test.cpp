/*
 * Tests the odometry that createOdometry builds without kinematics, which here reads its pose from
 * the mock platform's simulator. Without a world it reads zero, and with one it turns centimetres
 * into metres. It adds path length over updates, wraps the heading error, and refuses some reads
 * in speed mode. The platform is one object per process, so TearDown clears speed mode and
 * detaches the world before the next test.
 */
#include <libtvo/hal/platform/Platform.h>
#include <libtvo/odometry/IOdometry.h>
#include <libtvo/odometry/OdometryFactory.h>
#include <mervak/SpeedModeContext.h>
#include <platform/mock/core/MockPlatform.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

using libtvo::foundation::SpeedModeContext;
using libtvo::odometry::IOdometry;
using libtvo::odometry::OdometrySource;
using platform::mock::core::MockPlatform;

constexpr double kPi = 3.141592653589793;

class MockOdometryTest : public testing::Test {
 protected:
  void TearDown() override {
    SpeedModeContext::instance().setSpeedModeEnabled(false);
    MockPlatform::instance().detachSim();
  }

  static void attachSim() {
    // Attaches a world with default configurations, starting at the origin.
    MockPlatform::instance().configureSim({}, {}, {}, libtvo::sim::Pose2D{});
  }

  // Puts the simulator's true and dead-reckoned pose at (x, y) cm, theta rad.
  static void placeRobot(float x, float y, float theta) {
    // withSim returns false when no world is attached, so placing the robot fails the test unless
    // attachSim ran first.
    ASSERT_TRUE(MockPlatform::instance().withSim(
        [&](libtvo::sim::SimWorld& world) { world.setPose(libtvo::sim::Pose2D{x, y, theta}); }));
  }

  // Each test gets a fresh odometry with no kinematics behind it.
  std::shared_ptr<IOdometry> odometry = libtvo::odometry::createOdometry(nullptr);
};

TEST_F(MockOdometryTest, WithoutSimulatorEverythingReadsZero) {
  odometry->update(0.01);
  const auto pose = odometry->getPose();
  EXPECT_EQ(pose.position, Eigen::Vector3f::Zero());
  EXPECT_EQ(pose.heading, 0.0f);
  EXPECT_EQ(odometry->getHeading(), 0.0);
  const auto distance = odometry->getDistanceFromOrigin();
  EXPECT_EQ(distance.forward, 0.0);
  EXPECT_EQ(distance.lateral, 0.0);
  EXPECT_EQ(distance.straight_line, 0.0);
  EXPECT_EQ(odometry->getPathLength(), 0.0);
  // INTERNAL is the one source that reports itself available.
  EXPECT_TRUE(odometry->isSourceAvailable(OdometrySource::INTERNAL));
  EXPECT_FALSE(odometry->isSourceAvailable(OdometrySource::CALIBRATION_BOARD));
}

TEST_F(MockOdometryTest, PoseAndDistanceAreInMetres) {
  attachSim();
  // 300 cm and -400 cm become 3 m and -4 m, so the straight-line distance is 5 m.
  placeRobot(300.0f, -400.0f, 0.5f);
  const auto pose = odometry->getPose();
  EXPECT_FLOAT_EQ(pose.position.x(), 3.0f);
  EXPECT_FLOAT_EQ(pose.position.y(), -4.0f);
  EXPECT_EQ(pose.position.z(), 0.0f);
  EXPECT_FLOAT_EQ(pose.heading, 0.5f);
  const auto distance = odometry->getDistanceFromOrigin();
  EXPECT_FLOAT_EQ(distance.forward, 3.0);
  EXPECT_FLOAT_EQ(distance.lateral, -4.0);
  EXPECT_FLOAT_EQ(distance.straight_line, 5.0);
  EXPECT_DOUBLE_EQ(odometry->getHeading(), 0.5f);

  const auto internal = odometry->getInternalPose();
  EXPECT_EQ(internal.position, pose.position);
  // The calibration-board source returns the same pose as the internal one.
  EXPECT_EQ(odometry->getPoseFromSource(OdometrySource::CALIBRATION_BOARD).position, pose.position);
  EXPECT_FLOAT_EQ(odometry->getInternalDistanceFromOrigin().straight_line, 5.0);
  EXPECT_DOUBLE_EQ(odometry->getInternalHeading(), 0.5f);
  EXPECT_DOUBLE_EQ(odometry->getAbsoluteHeading(), 0.5f);
}

TEST_F(MockOdometryTest, PathLengthGrowsFromTheSecondUpdateAndSurvivesReset) {
  attachSim();
  // The first update only takes the reference point.
  odometry->update(0.01);
  placeRobot(30.0f, 40.0f, 0.0f);
  odometry->getPose();  // reads never add to the path
  // Moving from the origin to 30, 40 cm adds 50 cm, which is 0.5 m.
  odometry->update(0.01);
  EXPECT_NEAR(odometry->getPathLength(), 0.5, 1e-6);

  // Reset keeps the path length but makes the current pose the new origin.
  odometry->reset();
  EXPECT_NEAR(odometry->getPathLength(), 0.5, 1e-6);
  EXPECT_NEAR(odometry->getPose().position.norm(), 0.0f, 1e-6);  // re-origined at the current pose
  placeRobot(60.0f, 80.0f, 0.0f);
  odometry->update(0.01);  // only sets the reference point
  EXPECT_NEAR(odometry->getPathLength(), 0.5, 1e-6);
  placeRobot(60.0f, 90.0f, 0.0f);
  // Moving from 80 to 90 cm in y adds 0.1 m.
  odometry->update(0.01);
  EXPECT_NEAR(odometry->getPathLength(), 0.6, 1e-6);
}

struct HeadingCase {
  const char* name;
  float heading;
  double target;
  double error;
};

class MockOdometryHeadingTest : public MockOdometryTest, public testing::WithParamInterface<HeadingCase> {};

TEST_P(MockOdometryHeadingTest, HeadingErrorIsWrapped) {
  attachSim();
  placeRobot(0.0f, 0.0f, GetParam().heading);
  EXPECT_NEAR(odometry->getHeadingError(GetParam().target), GetParam().error, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Wrap, MockOdometryHeadingTest,
    testing::Values(HeadingCase{"ZeroTargetFromThree", 3.0f, 0.0, -3.0},
                    HeadingCase{"AcrossTheSeam", -3.0f, 3.0, 6.0 - 2.0 * kPi},
                    HeadingCase{"PlusPiMapsToMinusPi", 0.0f, kPi, -kPi},
                    HeadingCase{"MinusPiStays", 0.0f, -kPi, -kPi},
                    HeadingCase{"MoreThanOneTurn", 0.0f, 7.0, 7.0 - 2.0 * kPi}),
    [](const testing::TestParamInfo<HeadingCase>& info) { return info.param.name; });

TEST_F(MockOdometryTest, SpeedModeRefusesPoseDistanceAndPathButNotHeading) {
  attachSim();
  // Speed mode refuses pose, distance and path reads, but heading, update and reset still work.
  SpeedModeContext::instance().setSpeedModeEnabled(true);
  EXPECT_THROW(odometry->getPose(), std::runtime_error);
  EXPECT_THROW(odometry->getDistanceFromOrigin(), std::runtime_error);
  EXPECT_THROW(odometry->getPathLength(), std::runtime_error);
  EXPECT_THROW(odometry->getInternalPose(), std::runtime_error);
  EXPECT_THROW(odometry->getPoseFromSource(OdometrySource::INTERNAL), std::runtime_error);
  EXPECT_THROW(odometry->getInternalDistanceFromOrigin(), std::runtime_error);
  EXPECT_NO_THROW(odometry->getHeading());
  EXPECT_NO_THROW(odometry->update(0.01));
  EXPECT_NO_THROW(odometry->reset());
}

TEST_F(MockOdometryTest, SourcesAreAlwaysInternal) {
  // The preferred source cannot be set; both getters stay at INTERNAL.
  odometry->setPreferredSource(OdometrySource::CALIBRATION_BOARD);
  EXPECT_EQ(odometry->getPreferredSource(), OdometrySource::INTERNAL);
  EXPECT_EQ(odometry->getActiveSource(), OdometrySource::INTERNAL);
}

TEST(OdometryFactory, EveryCallMakesANewOdometryThatKeepsTheKinematicsAlive) {
  auto owner = std::make_shared<int>(0);
  // Shares ownership with `owner` without a kinematics object behind it.
  std::shared_ptr<libtvo::kinematics::IKinematics> kinematics(owner, nullptr);
  auto first = libtvo::hal::platform::Platform::createOdometry(kinematics);
  auto second = libtvo::hal::platform::Platform::createOdometry(kinematics);
  EXPECT_NE(first, second);
  // Owner, the kinematics pointer and each of the two odometries make four owners. Dropping one
  // odometry leaves three.
  EXPECT_EQ(owner.use_count(), 4);
  first.reset();
  EXPECT_EQ(owner.use_count(), 3);
}

}  // namespace
