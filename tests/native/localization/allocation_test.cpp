// Counts heap allocations around the tick: a prediction, and a whole tick of a
// service without a recording, must not allocate (the tick runs at 100 Hz on its
// own thread).

#include "ScriptedOdometry.h"
#include "test_helpers.h"

#include <libtvo/localization/Localization.h>
#include <libtvo/localization/ParticleFilter.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace libtvo::localization {
namespace {

TEST(TickAllocationTest, PredictionAllocatesNothing) {
  ParticleFilter filter(LocalizationConfig{}, std::nullopt);
  filter.initializeLocked(testing::makePose(0.5f, 0.5f, 0.0f));
  const foundation::Pose delta = testing::makePose(0.01f, 0.0f, 0.01f);
  const long before = allocations.load();
  for (int i = 0; i < 100; ++i) {
    filter.predictLocked(delta);
  }
  EXPECT_EQ(allocations.load() - before, 0);
  const Eigen::Vector3d spread = filter.spread();
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_GT(spread.x(), 0.0);
}

TEST(TickAllocationTest, AnUnrecordedServiceTickAllocatesNothing) {
  auto odometry = std::make_shared<testing::ScriptedOdometry>();
  odometry->setStepped(true);
  Localization service(odometry, LocalizationConfig{}, std::nullopt);
  ASSERT_TRUE(odometry->serve(testing::makePose(0.0f, 0.0f, 0.0f)));  // seeds the set
  ASSERT_TRUE(odometry->awaitReader());
  const long before = allocations.load();
  for (int tick = 1; tick <= 20; ++tick) {
    ASSERT_TRUE(odometry->serve(testing::makePose(0.01f * tick, 0.0f, 0.0f)));
    ASSERT_TRUE(odometry->awaitReader());
  }
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_NEAR(service.getPose().position.x(), 0.2f, 0.02f);
  odometry->setStepped(false);
}

}  // namespace
}  // namespace libtvo::localization
