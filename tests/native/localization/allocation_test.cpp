// Counts heap allocations around the tick: a prediction, and a whole tick of a
// service without a recording, must not allocate (the tick runs at 100 Hz on its
// own thread).

#include "../support/AllocationCounter.h"
#include "ScriptedOdometry.h"
#include "test_helpers.h"

#include <libtvo/localization/Localization.h>
#include <libtvo/localization/ParticleFilter.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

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

// Seeding a large set fails while allocations are refused: each such tick is
// skipped with one error report a second at most, the service goes on, and the
// first tick after the refusal ends seeds the set.
TEST(TickAllocationTest, ATickThatFailsIsSkippedReportedAndTheServiceGoesOn) {
  auto odometry = std::make_shared<testing::ScriptedOdometry>();
  odometry->setStepped(true);
  LocalizationConfig large;
  large.particle_count = 100000;  // 2.4 MB of particles
  Localization service(odometry, large, std::nullopt);
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  tarvio_test::refuseAllocationsAbove(1 << 20);
  for (int tick = 0; tick < 20; ++tick) {
    ASSERT_TRUE(odometry->serve(testing::makePose(0.5f, 0.25f, 0.0f)));
    ASSERT_TRUE(odometry->awaitReader());
  }
  tarvio_test::refuseAllocationsAbove(0);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(service.getPose().position.x(), 0.0f);  // never seeded

  const std::string report = "Localization tick failed and was skipped: std::bad_alloc";
  std::size_t reports = 0;
  for (auto at = log.find(report); at != std::string::npos; at = log.find(report, at + 1)) {
    ++reports;
  }
  EXPECT_GE(reports, 1u) << log;
  EXPECT_LE(reports, 1u + static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()))
      << log;
  EXPECT_NE(log.find("[error] [modules/libtvo-localization/src/Localization]"), std::string::npos) << log;

  ASSERT_TRUE(odometry->serve(testing::makePose(0.5f, 0.25f, 0.0f)));
  ASSERT_TRUE(odometry->awaitReader());
  odometry->setStepped(false);
  EXPECT_NEAR(service.getPose().position.x(), 0.5f, 0.001f);
  EXPECT_NEAR(service.getPose().position.y(), 0.25f, 0.001f);
}

// With every allocation of the tick thread refused, reporting the failed tick
// fails too: the tick is still skipped and the thread goes on.
TEST(TickAllocationTest, ATickWhoseReportFailsTooIsSkippedAndTheServiceGoesOn) {
  auto odometry = std::make_shared<testing::ScriptedOdometry>();
  odometry->setStepped(true);
  Localization service(odometry, LocalizationConfig{}, std::nullopt);
  tarvio_test::refuseAllocationsOnOtherThreads(true);
  for (int tick = 0; tick < 5; ++tick) {
    ASSERT_TRUE(odometry->serve(testing::makePose(0.5f, 0.25f, 0.0f)));
    ASSERT_TRUE(odometry->awaitReader());
  }
  tarvio_test::refuseAllocationsOnOtherThreads(false);
  EXPECT_EQ(service.getPose().position.x(), 0.0f);  // never seeded

  ASSERT_TRUE(odometry->serve(testing::makePose(0.5f, 0.25f, 0.0f)));
  ASSERT_TRUE(odometry->awaitReader());
  odometry->setStepped(false);
  EXPECT_NEAR(service.getPose().position.x(), 0.5f, 0.001f);
}

}  // namespace
}  // namespace libtvo::localization
