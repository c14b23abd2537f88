// The submodule "platform": the health probe and the platform-level factories.

#include "hal_bindings.h"

#include <libtvo/hal/platform/Platform.h>
#include <libtvo/kinematics/IKinematics.h>
#include <libtvo/odometry/IOdometry.h>
#include <tarvio/bindings/class.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>

namespace py = pybind11;
using tarvio::bindings::class_;

namespace tarvio::hal_bindings {
namespace {

using libtvo::hal::platform::Component;
using libtvo::hal::platform::ComponentStatus;
using libtvo::hal::platform::Platform;
using libtvo::hal::platform::ProbeFailedError;
using libtvo::hal::platform::ProbeOptions;
using libtvo::hal::platform::ProbeResult;

constexpr const char* kSubmoduleDoc = "Hardware health-check API";

constexpr const char* kCreateOdometryDoc =
    "Construct the platform-canonical odometry implementation.\n"
    "\n"
    "Each platform bundle owns one odometry implementation that is\n"
    "the single source of truth for pose. The korvan bundle reads\n"
    "STM32-computed dead-reckoning over LCM; the mock bundle reads\n"
    "the in-process SimWorld. ``kinematics`` is forwarded so the\n"
    "implementation can push pre-baked kinematics matrices to the\n"
    "coprocessor where applicable.";

constexpr const char* kCommandChassisVelocityDoc =
    "Command a body-frame chassis velocity [vx (m/s), vy (m/s), wz (rad/s)] to the coprocessor's on-board chassis "
    "velocity loop (MOT_MODE_CHASSIS). Korvan forwards it to the STM32; the mock bundle is a no-op. Kinematics must "
    "already be pushed.";

// Builds a repr such as "<ComponentStatus NAME ok=False detail='timeout'>", where NAME is whatever
// toString gives for the component.
std::string statusRepr(const ComponentStatus& status) {
  // Starting from std::string makes every following + a string concatenation instead of arithmetic
  // on const char pointers; ok is spelled as a Python literal.
  std::string text = std::string("<ComponentStatus ") + libtvo::hal::platform::toString(status.component) +
                     " ok=" + (status.ok ? "True" : "False");
  // An empty detail adds nothing, leaving "<ComponentStatus NAME ok=True>".
  if (!status.detail.empty()) {
    text += " detail='" + status.detail + "'";
  }
  return text + ">";
}

}  // namespace

// Everything below is registered on the platform submodule, not on m itself.
void init_platform(py::module_& m) {
  py::module_ platform = m.def_submodule("platform", kSubmoduleDoc);

  // export_values also puts each member directly on the submodule, so platform.IMU works as well
  // as platform.Component.IMU.
  py::enum_<Component>(platform, "Component")
      .value("STM32_BRIDGE", Component::STM32_BRIDGE)
      .value("IMU", Component::IMU)
      .value("MOTORS", Component::MOTORS)
      .export_values();

  // Read-only fields and no constructor: statuses only come back inside a ProbeResult.
  class_<ComponentStatus>(platform, "ComponentStatus")
      .def_readonly("component", &ComponentStatus::component)
      .def_readonly("ok", &ComponentStatus::ok)
      .def_readonly("detail", &ComponentStatus::detail)
      .def("__repr__", &statusRepr);

  // The components lambda returns the vector by value, so with pybind11/stl.h Python gets a fresh
  // list, and changing it leaves the result untouched; __bool__ lets "if result:" test ok, and
  // __repr__ reuses summary.
  class_<ProbeResult>(platform, "ProbeResult")
      .def_readonly("ok", &ProbeResult::ok)
      .def_property_readonly("components", [](const ProbeResult& result) { return result.components; })
      .def("failed_components", &ProbeResult::failedComponents)
      .def("summary", &ProbeResult::summary)
      .def("__bool__", [](const ProbeResult& result) { return result.ok; })
      .def("__repr__", &ProbeResult::summary);

  // Default-constructible with writable fields, so Python can build options, change timeouts or
  // requirements, and pass them to probe or require_healthy.
  class_<ProbeOptions>(platform, "ProbeOptions")
      .def(py::init<>())
      .def_readwrite("stm32_timeout_ms", &ProbeOptions::stm32_timeout_ms)
      .def_readwrite("imu_timeout_ms", &ProbeOptions::imu_timeout_ms)
      .def_readwrite("motor_timeout_ms", &ProbeOptions::motor_timeout_ms)
      .def_readwrite("require_stm32", &ProbeOptions::require_stm32)
      .def_readwrite("require_imu", &ProbeOptions::require_imu)
      .def_readwrite("require_motors", &ProbeOptions::require_motors);

  // Registered as a translator of its own, so it is tried before the standard
  // translation that would turn it into a plain RuntimeError.
  py::register_exception<ProbeFailedError>(platform, "ProbeFailedError", PyExc_RuntimeError);

  // Platform gets static methods only; omitting options passes a default-constructed ProbeOptions.
  class_<Platform>(platform, "Platform")
      .def_static("probe", &Platform::probe, py::arg("options") = ProbeOptions())
      .def_static("require_healthy", &Platform::requireHealthy, py::arg("options") = ProbeOptions())
      .def_static("set_mock_probe_failure", &Platform::setMockProbeFailure, py::arg("component"), py::arg("fail"))
      .def_static("clear_mock_probe_failures", &Platform::clearMockProbeFailures)
      .def_static(
          "create_odometry",
          [](std::shared_ptr<libtvo::kinematics::IKinematics> kinematics) {
            // The kinematics pointer is moved on; none(false) makes pybind11 reject None with a
            // TypeError before this runs, so it is never a null pointer here.
            return Platform::createOdometry(std::move(kinematics));
          },
          py::arg("kinematics").none(false), kCreateOdometryDoc)
      .def_static(
          "command_chassis_velocity",
          [](double vx, double vy, double wz) {
            // Python floats arrive as double and are narrowed to float, so values keep only about
            // seven significant digits, e.g. 0.1 becomes 0.100000001.
            return Platform::commandChassisVelocity(static_cast<float>(vx), static_cast<float>(vy),
                                                    static_cast<float>(wz));
          },
          py::arg("vx"), py::arg("vy"), py::arg("wz"), kCommandChassisVelocityDoc);
}

}  // namespace tarvio::hal_bindings
