/*
 * Checks three foundation pieces through their public calls: the speed-mode singleton throws from
 * assertBemfAvailable only while enabled, naming the caller; the chassis singleton's command hook
 * starts null; the feedforward static term depends on velocity sign.
 */
#include <libtvo/foundation/FeedforwardController.h>
#include <mervak/ChassisControlContext.h>
#include <mervak/SpeedModeContext.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using libtvo::foundation::ChassisControlContext;
using libtvo::foundation::SpeedModeContext;

TEST(SpeedModeContext, AssertBemfAvailableThrowsNamingTheCallerOnlyInSpeedMode) {
  auto& context = SpeedModeContext::instance();
  EXPECT_EQ(&context, &SpeedModeContext::instance());
  context.setSpeedModeEnabled(false);
  EXPECT_NO_THROW(context.assertBemfAvailable("Motor::getPosition"));
  context.setSpeedModeEnabled(true);
  try {
    context.assertBemfAvailable("Motor::getPosition");
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Motor::getPosition"), std::string::npos);
  }
  // Puts the shared singleton back to disabled, so later tests in the same process find speed mode
  // off.
  context.setSpeedModeEnabled(false);
}

TEST(ChassisControlContext, HookStartsEmpty) {
  EXPECT_EQ(ChassisControlContext::instance().commandHook.load(), nullptr);
}

TEST(FeedforwardController, StaticTermFollowsTheSignBit) {
  const libtvo::foundation::FeedforwardController ff({.kS = 0.5, .kV = 2.0, .kA = 0.1});
  // 2.5 is kS 0.5 plus kV 2.0 times 1.0; with no acceleration given, kA adds nothing.
  EXPECT_DOUBLE_EQ(ff.calculate(1.0), 2.5);
  EXPECT_DOUBLE_EQ(ff.calculate(-1.0), -2.5);
  // At -0.0 no static term is added, though its sign bit is set.
  EXPECT_DOUBLE_EQ(ff.calculate(-0.0), 0.0);
  EXPECT_EQ(ff.calculate(0.0, 3.0), 0.1 * 3.0);
}

}  // namespace
