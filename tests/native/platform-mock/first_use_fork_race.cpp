// Forks once while another thread builds the process's platform for the first
// time, and exits with 0 when the forked child gets a working platform. A
// platform is built once per process, so the test runs this program afresh.
//
// The platform's constructor reads the steady clock. This program brings its
// own steady clock, which the standard library's callers here and in the loaded
// libraries then use: on the building thread, its first reading waits there,
// inside the constructor, until the fork is through or the forking thread
// sleeps (it waits for the construction to end). Without that wait in the fork
// handler, every child inherits a construction that no thread of its own ends.

#include <platform/mock/core/MockPlatform.h>

#include "../support/ForkProbe.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

namespace {

using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;

// Longer than a child's time limit: a parent that freezes ends as well.
constexpr unsigned kTimeLimitSeconds = 3 * tarvio::testing::kChildTimeLimitSeconds;

// Called, once, by the next clock reading on the thread that sets it.
thread_local const std::function<void()>* duringNextClockReading = nullptr;

int useThePlatform() {
  MockPlatform& platform = MockPlatform::instance();
  platform.setMotor(0, MotorDir::FORWARD, 100);
  const bool whole = platform.getAnalog(0) <= MockPlatform::kAnalogMax;
  platform.setMotor(0, MotorDir::OFF, 0);
  return whole ? 0 : 1;
}

}  // namespace

std::chrono::steady_clock::time_point std::chrono::steady_clock::now() noexcept {
  if (const auto* action = std::exchange(duringNextClockReading, nullptr)) {
    (*action)();
  }
  timespec reading{};
  ::clock_gettime(CLOCK_MONOTONIC, &reading);
  return time_point(seconds(reading.tv_sec) + nanoseconds(reading.tv_nsec));
}

int main() {
  ::alarm(kTimeLimitSeconds);
  const auto buildThePlatform = [](const std::function<void()>& whileBuilding) {
    duringNextClockReading = &whileBuilding;
    MockPlatform::instance();
  };
  const int child = tarvio::testing::forkWhileHeld(buildThePlatform, useThePlatform);
  if (child != 0) {
    std::fprintf(stderr, "forked child ended with %d\n", child);
  }
  return child == 0 ? 0 : 1;
}
