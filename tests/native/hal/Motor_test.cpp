#include <libtvo/hal/motor/Motor.h>

#include <platform/mock/core/MockPlatform.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace {

using libtvo::foundation::MotorCalibration;
using libtvo::foundation::PidGains;
using libtvo::hal::motor::Motor;
using platform::mock::core::MockPlatform;

// The simple motor model turns a duty into back-EMF 12 * duty / 400 (negative in
// reverse), which shows what a motor command sent.
float bemfAfterUpdate(int port) {
  auto& platform = MockPlatform::instance();
  platform.update();
  return platform.getBemf(static_cast<std::uint8_t>(port));
}

struct SpeedCase {
  bool inverted;
  int percent;
  float bemf;
  friend void PrintTo(const SpeedCase& c, std::ostream* os) {
    *os << (c.inverted ? "inverted " : "normal ") << c.percent;
  }
};

class MotorSetSpeed : public testing::TestWithParam<SpeedCase> {};

TEST_P(MotorSetSpeed, SendsDirectionAndDuty) {
  Motor motor(0, GetParam().inverted, MotorCalibration{});
  motor.setSpeed(GetParam().percent);
  EXPECT_NEAR(bemfAfterUpdate(0), GetParam().bemf, 0.1f);
}

INSTANTIATE_TEST_SUITE_P(Commands, MotorSetSpeed,
                         testing::Values(SpeedCase{false, 100, 12.0f}, SpeedCase{true, 100, -12.0f},
                                         SpeedCase{true, -100, 12.0f}, SpeedCase{false, -50, -6.0f},
                                         SpeedCase{false, 0, 0.0f}));

TEST(Motor, SpeedOutsideThePercentRangeSendsNothing) {
  Motor motor(1, false, MotorCalibration{});
  motor.setSpeed(25);
  EXPECT_THROW(motor.setSpeed(101), std::out_of_range);
  EXPECT_THROW(motor.setSpeed(-101), std::out_of_range);
  EXPECT_NEAR(bemfAfterUpdate(1), 3.0f, 0.1f);
}

TEST(Motor, InvertedVelocityFlipsTheSign) {
  Motor motor(1, true, MotorCalibration{});
  motor.setVelocity(50);
  EXPECT_NEAR(bemfAfterUpdate(1), -12.0f * 50 / 400, 0.1f);
}

// Regression: negating the most negative int is undefined; it saturates.
TEST(Motor, InvertedVelocityOfTheMostNegativeIntRunsForward) {
  Motor motor(2, true, MotorCalibration{});
  motor.setVelocity(std::numeric_limits<int>::min());
  EXPECT_GT(bemfAfterUpdate(2), 1e6f);
}

TEST(Motor, DestructionBrakesAndReleasesThePort) {
  {
    Motor motor(3, false, MotorCalibration{});
    motor.setSpeed(100);
    EXPECT_TRUE(Motor::registry_.contains(3));
  }
  EXPECT_FALSE(Motor::registry_.contains(3));
  EXPECT_EQ(bemfAfterUpdate(3), 0.0f);
}

TEST(Motor, FailedConstructionClaimsNoPort) {
  MotorCalibration bad;
  bad.vel_lpf_alpha = 2.0;
  EXPECT_THROW(Motor(3, false, bad), std::invalid_argument);
  EXPECT_THROW(Motor(5, false, MotorCalibration{}), std::out_of_range);
  EXPECT_THROW(Motor(-1, false, MotorCalibration{}), std::out_of_range);
  EXPECT_FALSE(Motor::registry_.contains(3));
  EXPECT_FALSE(Motor::registry_.contains(5));
}

TEST(Motor, CalibrationGainsReachTheFirmware) {
  MotorCalibration calibration;
  calibration.pid = PidGains{2.0, 0.5, 0.25};
  Motor motor(0, false, calibration);
  float kp = 0, ki = 0, kd = 0;
  motor.getLastFirmwarePidGains(kp, ki, kd);
  EXPECT_EQ(kp, 2.0f);
  EXPECT_EQ(ki, 0.5f);
  EXPECT_EQ(kd, 0.25f);

  calibration.pid = PidGains{1.0, 0.0, std::numeric_limits<double>::infinity()};
  EXPECT_THROW(motor.setCalibration(calibration), std::invalid_argument);
  motor.getLastFirmwarePidGains(kp, ki, kd);
  EXPECT_EQ(kp, 2.0f);
}

TEST(Motor, PortFourIsSilent) {
  Motor motor(4, false, MotorCalibration{});
  motor.setSpeed(100);
  EXPECT_EQ(motor.getPosition(), 0);
  EXPECT_EQ(motor.getBemf(), 0);
}

TEST(Motor, SimulatedBemfResponseWithTinyTauReachesSteadyState) {
  Motor motor(0, false, MotorCalibration{});
  for (const double tau : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    motor.setSimulatedBemfResponse(-1000, tau);
    // The floor of 1e-6 s is passed well within a few hundred reads.
    int value = 0;
    for (int i = 0; i < 100000 && value != -1000; ++i) {
      value = motor.getBemf();
    }
    EXPECT_EQ(value, -1000) << "tau " << tau;
  }
}

using Clock = std::chrono::steady_clock;

// The simulated response after `elapsed`: steady × (1 − e^(−t/τ)), rounded.
int simulatedBemfAt(int steady, double tau, Clock::duration elapsed) {
  const double t = std::chrono::duration<double>(elapsed).count();
  return static_cast<int>(std::round(steady * (1.0 - std::exp(-t / tau))));
}

// The curve starts inside [started, startReturned] and is read inside
// [readCalled, readReturned]; the value read must lie on the curve between the
// shortest and the longest elapsed time these allow, however loaded the machine.
struct CurveWindow {
  Clock::time_point started, startReturned, readCalled, readReturned;
  int lowest(int steady, double tau) const { return simulatedBemfAt(steady, tau, readCalled - startReturned); }
  int highest(int steady, double tau) const { return simulatedBemfAt(steady, tau, readReturned - started); }
};

// The response starts at zero: a read right after the start lies on the
// curve's beginning, bounded by the time that really passed (a loaded machine
// may stall the test between the two calls).
TEST(Motor, SimulatedBemfResponseStartsAtZero) {
  constexpr int kSteady = 1000;
  constexpr double kTau = 0.1;
  Motor motor(0, true, MotorCalibration{});
  CurveWindow window;
  window.started = Clock::now();
  motor.setSimulatedBemfResponse(kSteady, kTau);
  window.startReturned = window.readCalled = Clock::now();
  const int value = motor.getBemf();
  window.readReturned = Clock::now();
  EXPECT_GE(value, 0);
  EXPECT_LE(value, window.highest(kSteady, kTau));  // about 10 after 1 ms, far below the target
  motor.clearSimulatedBemfResponse();
}

class SimulatedBemfCurve : public testing::TestWithParam<bool> {};

// At t = τ the response stands at 1 − 1/e of its target (about 632 of 1000),
// whatever the motor's inversion.
TEST_P(SimulatedBemfCurve, StandsAtOneMinusOneOverEOfTheTargetAfterOneTimeConstant) {
  constexpr int kSteady = 1000;
  constexpr double kTau = 0.1;
  Motor motor(1, GetParam(), MotorCalibration{});
  CurveWindow window;
  window.started = Clock::now();
  motor.setSimulatedBemfResponse(kSteady, kTau);
  window.startReturned = Clock::now();
  std::this_thread::sleep_until(window.startReturned + std::chrono::milliseconds(100));
  window.readCalled = Clock::now();
  const int value = motor.getBemf();
  window.readReturned = Clock::now();
  EXPECT_GE(value, 632);
  EXPECT_GE(value, window.lowest(kSteady, kTau));
  EXPECT_LE(value, window.highest(kSteady, kTau));
  motor.clearSimulatedBemfResponse();
}

INSTANTIATE_TEST_SUITE_P(Motor, SimulatedBemfCurve, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Inverted" : "Normal"; });

TEST(Motor, EverySetVelocityRestartsTheSimulatedBemfCurve) {
  constexpr int kSteady = 1000;
  constexpr double kTau = 0.1;
  Motor motor(1, false, MotorCalibration{});
  motor.setSimulatedBemfResponse(kSteady, kTau);
  for (const int velocity : {10, 20}) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (motor.getBemf() < 500 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(motor.getBemf(), 500) << "the curve did not rise";
    CurveWindow window;
    window.started = Clock::now();
    motor.setVelocity(velocity);
    window.startReturned = Clock::now();
    window.readCalled = Clock::now();
    const int value = motor.getBemf();
    window.readReturned = Clock::now();
    EXPECT_GE(value, window.lowest(kSteady, kTau)) << "after setVelocity(" << velocity << ")";
    EXPECT_LE(value, window.highest(kSteady, kTau)) << "after setVelocity(" << velocity << ")";
  }
  motor.clearSimulatedBemfResponse();
}

}  // namespace
