/*
 * Tests ReportThrottle::due on a fixed clock: the first call reports at once with a count of 0,
 * and calls less than one second after the last report return nothing and are counted. The next
 * due call returns that count. For example, the calls at 10ms and 999ms are held back, so the call
 * at 1s returns 2.
 */
#include <libtvo/localization/ReportThrottle.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace libtvo::localization {
namespace {

using namespace std::chrono_literals;

TEST(ReportThrottleTest, ReportsAtMostOncePerIntervalAndCountsTheHeldBack) {
  ReportThrottle throttle(1s);
  const ReportThrottle::Clock::time_point start{};
  EXPECT_EQ(throttle.due(start), std::optional<std::uint64_t>(0));
  EXPECT_EQ(throttle.due(start + 10ms), std::nullopt);
  EXPECT_EQ(throttle.due(start + 999ms), std::nullopt);
  EXPECT_EQ(throttle.due(start + 1s), std::optional<std::uint64_t>(2));
  EXPECT_EQ(throttle.due(start + 1500ms), std::nullopt);
  EXPECT_EQ(throttle.due(start + 5s), std::optional<std::uint64_t>(1));  // measured from the last report
  EXPECT_EQ(throttle.due(start + 5s + 999ms), std::nullopt);
}

}  // namespace
}  // namespace libtvo::localization
