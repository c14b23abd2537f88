// Counts heap allocations around the tick: a prediction, and a whole tick of a
// service without a recording, must not allocate (the tick runs at 100 Hz on its
// own thread).

#include "../support/AllocationCounter.h"
#include "ScriptedOdometry.h"
#include "test_helpers.h"

#include <libtvo/localization/Localization.h>
#include <libtvo/localization/ParticleFilter.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace libtvo::localization {
namespace {

TEST(TickAllocationTest, PredictionAllocatesNothing) {
  ParticleFilter filter(LocalizationConfig{}, std::nullopt);
  filter.initializeLocked(testing::makePose(0.5f, 0.5f, 0.0f));
  const foundation::Pose delta = testing::makePose(0.01f, 0.0f, 0.01f);
  const long before = tarvio_test::allocationCount();
  for (int i = 0; i < 100; ++i) {
    filter.predictLocked(delta);
  }
  EXPECT_EQ(tarvio_test::allocationCount() - before, 0);
  const Eigen::Vector3d spread = filter.spread();
  EXPECT_EQ(tarvio_test::allocationCount() - before, 0);
  EXPECT_GT(spread.x(), 0.0);
}

TEST(TickAllocationTest, AnUnrecordedServiceTickAllocatesNothing) {
  auto odometry = std::make_shared<testing::ScriptedOdometry>();
  odometry->setStepped(true);
  Localization service(odometry, LocalizationConfig{}, std::nullopt);
  ASSERT_TRUE(odometry->serve(testing::makePose(0.0f, 0.0f, 0.0f)));  // seeds the set
  ASSERT_TRUE(odometry->awaitReader());
  const long before = tarvio_test::allocationCount();
  for (int tick = 1; tick <= 20; ++tick) {
    ASSERT_TRUE(odometry->serve(testing::makePose(0.01f * tick, 0.0f, 0.0f)));
    ASSERT_TRUE(odometry->awaitReader());
  }
  EXPECT_EQ(tarvio_test::allocationCount() - before, 0);
  EXPECT_NEAR(service.getPose().position.x(), 0.2f, 0.02f);
  odometry->setStepped(false);
}

}  // namespace
}  // namespace libtvo::localization
