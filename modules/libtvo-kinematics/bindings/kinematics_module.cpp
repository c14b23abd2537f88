/*
 * Exposes the abstract drivetrain interface to Python with no constructor, so objects built by
 * model modules can be used through these names. Every method forwards to the native virtual call.
 * Command arguments arrive as pointers and pass through required before the call. The motors
 * property returns motor references tied to the kinematics object's lifetime.
 */
#include <libtvo/hal/motor/IMotor.h>
#include <libtvo/kinematics/IKinematics.h>
#include <tarvio/bindings/class.h>
#include <tarvio/bindings/kinematics_docs.h>
#include <tarvio/bindings/module.h>
#include <tarvio/bindings/required.h>

#include <pybind11/stl.h>

#include <memory>

namespace py = pybind11;
using tarvio::bindings::class_;
using libtvo::foundation::ChassisVelocity;
using libtvo::kinematics::IKinematics;

namespace {

// Kept local to this module because the mecanum module gives the same method its own
// model-specific text.
constexpr const char* kSupportsLateralMotionDoc = "Query whether the drivetrain can strafe sideways (vy motion)";

}  // namespace

TARVIO_MODULE(kinematics, "Python bindings for libtvo-kinematics", m) {
  // `motors` hands out the hal motor objects.
  py::module_::import("tarvio.hal");

  // No constructor: kinematics objects come from the modules that implement them.
  class_<IKinematics, std::shared_ptr<IKinematics>>(m, "IKinematics")
      .def("wheel_count", &IKinematics::wheelCount)
      .def(
          "apply_command",
          [](IKinematics& kinematics, const ChassisVelocity* cmd, double dt) {
            // The returned MotorCommands is discarded, so apply_command returns None in Python.
            kinematics.applyCommand(tarvio::bindings::required(cmd), dt);
          },
          py::arg("cmd"), py::arg("dt"))
      .def("estimate_state", &IKinematics::estimateState)
      .def("hard_stop", &IKinematics::hardStop)
      .def(
          "apply_power_command",
          [](IKinematics& kinematics, const ChassisVelocity* direction, int power_percent) {
            // A power outside the motors' range raises from the native call.
            kinematics.applyPowerCommand(tarvio::bindings::required(direction), power_percent);
          },
          py::arg("direction"), py::arg("power_percent"), tarvio::bindings::kApplyPowerCommandDoc)
      .def("supports_lateral_motion", &IKinematics::supportsLateralMotion, kSupportsLateralMotionDoc)
      .def_property_readonly("motors", &IKinematics::getMotors, py::return_value_policy::reference_internal,
                             tarvio::bindings::kKinematicsMotorsDoc);
}
