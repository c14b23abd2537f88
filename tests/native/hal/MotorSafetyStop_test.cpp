#include <libtvo/hal/motor/Motor.h>
#include <libtvo/hal/motor/MotorSafetyStop.h>

#include <platform/mock/core/MockPlatform.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

using libtvo::foundation::MotorCalibration;
using libtvo::hal::motor::installMotorSafetyStop;
using libtvo::hal::motor::Motor;
using libtvo::hal::motor::shutdownMotorSafetyStop;

constexpr const char* kDisableAll = "Mock Motor disableAll executed";

// Death tests re-run this binary in a fresh process, so each test installs the
// safety stop only in its child.
class MotorSafetyStopDeathTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs a motor, then receives `signal`; returns only when the signal was swallowed.
void runMotorAndReceive(int signal) {
  installMotorSafetyStop();
  Motor motor(0, false, MotorCalibration{});
  motor.setSpeed(80);
  std::raise(signal);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::exit(0);
}

TEST_P(MotorSafetyStopDeathTest, SignalTurnsMotorsOffAndEndsTheProcess) {
  EXPECT_EXIT(runMotorAndReceive(GetParam()), testing::KilledBySignal(GetParam()), kDisableAll);
}

// Regression: once the watcher has been stopped, nobody would act on a recorded
// signal; the module must give the signal its default action back.
TEST_P(MotorSafetyStopDeathTest, SignalAfterShutdownStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        installMotorSafetyStop();
        shutdownMotorSafetyStop();
        std::raise(GetParam());
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::exit(0);
      },
      testing::KilledBySignal(GetParam()), kDisableAll);
}

INSTANTIATE_TEST_SUITE_P(Signals, MotorSafetyStopDeathTest, testing::Values(SIGINT, SIGTERM));

class MotorSafetyStopExitTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The exit hooks turn the motors off (the Python suite counts that it happens once).
TEST_F(MotorSafetyStopExitTest, NormalExitTurnsMotorsOffExactlyOnce) {
  EXPECT_EXIT(
      {
        installMotorSafetyStop();
        installMotorSafetyStop();
        Motor motor(1, false, MotorCalibration{});
        motor.setSpeed(50);
        std::exit(3);
      },
      testing::ExitedWithCode(3), kDisableAll);
}

}  // namespace
