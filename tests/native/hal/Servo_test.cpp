/*
 * Tests how Servo turns a float position into the 16-bit value it sends, and what mode and value
 * each call leaves in the mock platform's servo slot. commandValue is checked on its own across
 * truncation, wrap and saturation cases. The slot tests drive a Servo and then read the slot back,
 * seeding it first so that a stale entry cannot pass.
 */
#include <libtvo/hal/servo/Servo.h>
#include <platform/mock/core/MockPlatform.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

namespace {

using libtvo::hal::servo::Servo;
using platform::mock::core::MockPlatform;
using platform::mock::core::ServoMode;

struct CommandCase {
  float position;
  std::uint16_t value;
  friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.position; }
};

class ServoCommandValue : public testing::TestWithParam<CommandCase> {};

// Truncated toward zero, saturated to the int range, then the low 16 bits.
TEST_P(ServoCommandValue, ConvertsWithoutUndefinedBehaviour) {
  // For example, -1.5 truncates to -1, whose low 16 bits are 0xFFFF, and 67036 wraps to 1500. 1e12
  // and infinity saturate to INT_MAX, giving 0xFFFF, while -1e12 and minus infinity saturate to
  // INT_MIN, giving 0; NaN also gives 0.
  EXPECT_EQ(Servo::commandValue(GetParam().position), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, ServoCommandValue,
    testing::Values(CommandCase{90.7f, 90}, CommandCase{-0.9f, 0}, CommandCase{-1.5f, 0xFFFF},
                    CommandCase{65536.0f + 1500.0f, 1500}, CommandCase{1e12f, 0xFFFF}, CommandCase{-1e12f, 0},
                    CommandCase{std::numeric_limits<float>::infinity(), 0xFFFF},
                    CommandCase{-std::numeric_limits<float>::infinity(), 0}, CommandCase{std::nanf(""), 0}));

TEST(Servo, KeepsTheCommandedPosition) {
  Servo servo(4);
  servo.setPosition(90.7f);
  // getPosition returns the float as commanded rather than the truncated value sent, and after a
  // smooth move it returns the target.
  EXPECT_FLOAT_EQ(servo.getPosition(), 90.7f);
  servo.setSmoothPosition(12.0f, 5.0f, 3);
  EXPECT_FLOAT_EQ(servo.getPosition(), 12.0f);
}

// What one call sequence on a servo leaves in its platform slot.
struct ModeCase {
  const char* name;
  // The captureless lambdas in the cases convert to this function pointer.
  void (*act)(Servo&);
  ServoMode mode;
  std::uint16_t value;
};

class ServoSendsMode : public testing::TestWithParam<ModeCase> {};

TEST_P(ServoSendsMode, LeavesTheModeAndValueInThePlatformSlot) {
  constexpr std::uint8_t kPort = 2;
  Servo servo(kPort);
  MockPlatform::instance().setServo(kPort, ServoMode::FULLY_DISABLED, 7);  // neither mode nor value expected
  GetParam().act(servo);
  const auto sent = MockPlatform::instance().getServo(kPort);
  EXPECT_EQ(sent.mode, GetParam().mode);
  EXPECT_EQ(sent.value, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Servo, ServoSendsMode,
    testing::Values(ModeCase{"SetPositionEnables", [](Servo& s) { s.setPosition(90.7f); }, ServoMode::ENABLED, 90},
                    ModeCase{"SmoothPositionEnables", [](Servo& s) { s.setSmoothPosition(12.5f, 5.0f, 3); },
                             ServoMode::ENABLED, 12},
                    ModeCase{"DisableKeepsThePosition",
                             [](Servo& s) {
                               s.setPosition(90.7f);
                               // Disable keeps sending the stored position, now with the DISABLED
                               // mode, rather than zero.
                               s.disable();
                             },
                             ServoMode::DISABLED, 90},
                    ModeCase{"EnableSendsTheStoredPosition",
                             [](Servo& s) {
                               s.setPosition(42.9f);
                               s.disable();
                               // enable resends 42.9 truncated to 42 without a new setPosition.
                               s.enable();
                             },
                             ServoMode::ENABLED, 42}),
    [](const testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// fullyDisableAll is static and reaches every slot, even though no Servo object exists here.
TEST(Servo, FullyDisableAllSendsFullyDisabledAndZeroToEverySlot) {
  auto& platform = MockPlatform::instance();
  for (std::uint8_t port = 0; port < MockPlatform::kServoPorts; ++port) {
    // Distinct nonzero values per slot make any slot left untouched show up.
    platform.setServo(port, ServoMode::ENABLED, static_cast<std::uint16_t>(100 + port));
  }
  Servo::fullyDisableAll();
  for (std::uint8_t port = 0; port < MockPlatform::kServoPorts; ++port) {
    const auto sent = platform.getServo(port);
    EXPECT_EQ(sent.mode, ServoMode::FULLY_DISABLED) << "port " << int(port);
    EXPECT_EQ(sent.value, 0) << "port " << int(port);
  }
}

}  // namespace
