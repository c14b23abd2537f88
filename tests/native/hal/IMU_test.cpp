/*
 * Checks the IMU wrapper against known mock readings that the fixture loads before each test and
 * resets to a resting reading afterwards. The tests cover the creation flag shared by all
 * instances, the order in which read fills its outputs, the rejection of null outputs, and the
 * parsing of yaw-rate axis modes.
 */
#include <libtvo/hal/imu/IMU.h>

#include <platform/mock/core/MockPlatform.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

using libtvo::hal::imu::IMU;
using platform::mock::core::MockPlatform;

constexpr float kNoise = 0.06f;  // six standard deviations of the platform's noise

class ImuTest : public testing::Test {
 protected:
  // The argument order is gyro, accel, mag, as the read test shows: accel comes back as 1, 2, 3
  // and gyro as 0.1, 0.2, 0.3.
  void SetUp() override { MockPlatform::instance().setIMUValues(0.1f, 0.2f, 0.3f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f); }
  void TearDown() override {
    MockPlatform::instance().setIMUValues(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 9.81f, 0.0f, 0.0f, 1.0f);
  }
};

// The flag is shared by every IMU, so destroying the second clears it while the first still lives,
// and only a new construction sets it again.
TEST_F(ImuTest, OnceFlagIsClearedByTheDestructionOfAnyImu) {
  auto first = std::make_unique<IMU>();
  EXPECT_TRUE(IMU::imuInstanceCreated.load());
  auto second = std::make_unique<IMU>();
  EXPECT_TRUE(IMU::imuInstanceCreated.load());
  second.reset();
  EXPECT_FALSE(IMU::imuInstanceCreated.load());
  auto third = std::make_unique<IMU>();
  EXPECT_TRUE(IMU::imuInstanceCreated.load());
  third.reset();
  first.reset();
  EXPECT_FALSE(IMU::imuInstanceCreated.load());
}

TEST_F(ImuTest, ReadFillsAccelGyroMagInOrder) {
  IMU imu;
  float accel[3], gyro[3], mag[3];
  imu.read(accel, gyro, mag);
  const float expected[9] = {1.0f, 2.0f, 3.0f, 0.1f, 0.2f, 0.3f, 4.0f, 5.0f, 6.0f};
  const float* actual[3] = {accel, gyro, mag};
  for (int i = 0; i < 9; ++i) {
    // i / 3 picks the array and i % 3 the axis, so i = 4 checks gyro[1] against 0.2; the index is
    // streamed to identify a failure.
    EXPECT_NEAR(actual[i / 3][i % 3], expected[i], kNoise) << i;
  }
}

TEST_F(ImuTest, NullOutputsThrowBeforeAnythingIsWritten) {
  IMU imu;
  float accel[3] = {7.0f, 7.0f, 7.0f};
  float gyro[3] = {7.0f, 7.0f, 7.0f};
  try {
    imu.read(accel, gyro, nullptr);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "IMU read failed! One or more output pointers are null.");
  }
  // The sentinels of 7 must survive, which shows the null check runs before any output is written.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(accel[i], 7.0f);
    EXPECT_EQ(gyro[i], 7.0f);
  }
  EXPECT_THROW(imu.getAngularVelocity(nullptr), std::runtime_error);
  EXPECT_THROW(imu.getLinearAcceleration(nullptr), std::runtime_error);
  EXPECT_THROW(imu.getIntegratedVelocity(nullptr), std::runtime_error);
}

struct AxisCase {
  std::string mode;
  std::string name;
  // The signed gyro component expected for the mode under the fixture's values.
  float yawRate;
  friend void PrintTo(const AxisCase& c, std::ostream* os) { *os << "'" << c.mode << "'"; }
};

class ImuTurnAxis : public ImuTest, public testing::WithParamInterface<AxisCase> {};

TEST_P(ImuTurnAxis, PicksAndSignsTheGyroComponent) {
  IMU imu;
  imu.setYawRateAxisMode(GetParam().mode);
  EXPECT_EQ(imu.getYawRateAxisModeName(), GetParam().name);
  EXPECT_NEAR(imu.getYawRate(), GetParam().yawRate, kNoise);
}

// Case, spaces, a leading minus and aliases are all accepted: '-Body X' becomes body_x read as
// -0.1, and 'HEADING', '-' and the empty string all select world_z. The sign never appears in the
// name.
INSTANTIATE_TEST_SUITE_P(Modes, ImuTurnAxis,
                         testing::Values(AxisCase{"-body_y", "body_y", -0.2f}, AxisCase{"-Body X", "body_x", -0.1f},
                                         AxisCase{"z", "body_z", 0.3f}, AxisCase{"HEADING", "world_z", 0.3f},
                                         AxisCase{"-", "world_z", -0.3f}, AxisCase{"", "world_z", 0.3f}));

TEST_F(ImuTest, InvalidModeQuotesTheArgumentAndKeepsTheSetting) {
  IMU imu;
  imu.setYawRateAxisMode("-x");
  try {
    imu.setYawRateAxisMode("--x");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "Invalid turn axis mode '--x'. Expected one of: [-]world_z, [-]body_x, [-]body_y, [-]body_z");
  }
  // The rejected call leaves the earlier '-x' setting, negated body_x, in place.
  EXPECT_EQ(imu.getYawRateAxisModeName(), "body_x");
  EXPECT_NEAR(imu.getYawRate(), -0.1f, kNoise);
}

}  // namespace
