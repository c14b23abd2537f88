// Test-only helpers for the Python tests of hal's odometry and platform
// bindings: an odometry without a kinematics object, a way to place the
// attached simulator's robot, and statuses the mock probe never produces.
// Import tarvio.hal first: it registers the types returned here.

#include <libtvo/hal/platform/Platform.h>
#include <libtvo/odometry/IOdometry.h>
#include <platform/mock/core/MockPlatform.h>
#include <tarvio/bindings/module.h>

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

TARVIO_MODULE(_hal_platform_testing, "Test helpers for hal's odometry and platform bindings", m) {
  using libtvo::hal::platform::Component;
  using libtvo::hal::platform::ComponentStatus;
  using platform::mock::core::MockPlatform;

  m.def("mock_odometry", [] { return libtvo::hal::platform::Platform::createOdometry(nullptr); });
  m.def("attach_sim", [] { MockPlatform::instance().configureSim({}, {}, {}, libtvo::sim::Pose2D{}); });
  m.def("detach_sim", [] { MockPlatform::instance().detachSim(); });
  m.def("place_robot", [](float x_cm, float y_cm, float theta) {
    return MockPlatform::instance().withSim(
        [&](libtvo::sim::SimWorld& world) { world.setPose(libtvo::sim::Pose2D{x_cm, y_cm, theta}); });
  });
  m.def("component_status", [](Component component, bool ok, std::string detail) {
    return ComponentStatus{component, ok, std::move(detail)};
  });
}
