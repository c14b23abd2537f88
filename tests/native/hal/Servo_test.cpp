#include <libtvo/hal/servo/Servo.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

namespace {

using libtvo::hal::servo::Servo;

struct CommandCase {
  float position;
  std::uint16_t value;
  friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.position; }
};

class ServoCommandValue : public testing::TestWithParam<CommandCase> {};

// Truncated toward zero, saturated to the int range, then the low 16 bits.
TEST_P(ServoCommandValue, ConvertsWithoutUndefinedBehaviour) {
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
  EXPECT_FLOAT_EQ(servo.getPosition(), 90.7f);
  servo.setSmoothPosition(12.0f, 5.0f, 3);
  EXPECT_FLOAT_EQ(servo.getPosition(), 12.0f);
}

}  // namespace
