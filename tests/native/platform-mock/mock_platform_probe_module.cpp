// Test-only window into the process-wide mock platform, for what the public
// modules do not show: an injected clock, stored analog values and the
// dead-reckoned odometry pose. Built as its own extension module, so it also
// proves that a second module reaches the very same platform.

#include <platform/mock/core/MockPlatform.h>

#include <tarvio/bindings/module.h>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace {

namespace py = pybind11;
using platform::mock::core::MockPlatform;

// Seconds reported by the manual clock; only the Python thread moves it.
std::shared_ptr<double> manualNow = std::make_shared<double>(0.0);

// A clock that moves one fixed step at every reading. With auto-tick on, each
// auto-ticking read (one per odometry read of a localization tick) advances the
// simulator by that step, and the number of readings counts those reads.
struct CountingClock {
  explicit CountingClock(double step) : step(step) {}
  const double step;
  std::atomic<std::uint64_t> reads{0};
};
std::shared_ptr<CountingClock> countingClock;

}  // namespace

TARVIO_MODULE(_mock_platform_probe, "Test-only access to the mock platform", m) {
  m.def("instance_address", [] { return reinterpret_cast<std::uintptr_t>(&MockPlatform::instance()); });
  m.def("use_manual_clock", [](double now) {
    *manualNow = now;
    MockPlatform::instance().setClockSource([now = manualNow] { return *now; });
  });
  m.def("advance_clock", [](double dt) { *manualNow += dt; });
  m.def("use_default_clock", [] { MockPlatform::instance().setClockSource({}); });
  m.def("use_counting_clock", [](double step) {
    countingClock = std::make_shared<CountingClock>(step);
    MockPlatform::instance().setClockSource(
        [clock = countingClock] { return static_cast<double>(++clock->reads) * clock->step; });
  });
  m.def("clock_reads", [] { return countingClock ? countingClock->reads.load() : std::uint64_t{0}; });
  m.def("set_analog_value",
        [](std::uint8_t port, std::uint16_t value) { MockPlatform::instance().setAnalogValue(port, value); });
  m.def("odometry_relative_pose", [] {
    const auto pose = MockPlatform::instance().simOdometryRelativePose();
    return py::make_tuple(pose.x, pose.y, pose.theta);
  });
  m.def("left_wheel_speed", [] {
    float speed = 0.0F;
    MockPlatform::instance().withSim([&](libtvo::sim::SimWorld& world) { speed = world.wheelOmegaLeft(); });
    return speed;
  });
  m.def("trace_length", [] {
    std::size_t length = 0;
    MockPlatform::instance().withSim([&](libtvo::sim::SimWorld& world) { length = world.trace().size(); });
    return length;
  });
}
