/*
 * Exposes the four-wheel mecanum model to Python as a subclass of the shared IKinematics binding.
 * It adds construction from four hal Motor objects, encoder reset, the wheel-speed limit and the
 * velocity command gains. The native object is held behind a shared pointer. Each motor's Python
 * object is kept alive by the kinematics object because the native class stores only pointers.
 */
#include <libtvo/hal/motor/Motor.h>
#include <libtvo/hal/motor/MotorSafetyStop.h>
#include <libtvo/kinematics/mecanum/MecanumKinematics.h>
#include <tarvio/bindings/class.h>
#include <tarvio/bindings/kinematics_docs.h>
#include <tarvio/bindings/module.h>
#include <tarvio/bindings/required.h>

#include <pybind11/stl.h>

#include <memory>

namespace py = pybind11;
using tarvio::bindings::class_;
using libtvo::foundation::ChassisVelocity;
using libtvo::foundation::VelocityCommandGain;
using libtvo::hal::motor::Motor;
using libtvo::kinematics::IKinematics;
using libtvo::kinematics::mecanum::MecanumKinematics;
using tarvio::bindings::required;

namespace {

constexpr const char* kResetEncodersDoc = "Reset encoder tracking to prevent stale deltas after odometry reset";
constexpr const char* kSupportsLateralMotionDoc = "Returns True since mecanum drives can strafe";
constexpr const char* kGetWheelRadiusDoc = "Get the wheel radius in meters";
// set_max_wheel_speed stores any value without checks, and every value of 0 or less, not only 0,
// turns desaturation off.
constexpr const char* kSetMaxWheelSpeedDoc = "Set max wheel speed (rad/s) for desaturation. 0 = disabled.";
constexpr const char* kGetMaxWheelSpeedDoc = "Get the max wheel speed limit (rad/s). 0 = disabled.";
// gx, gy and gw are the Python names for the vx, vy and wz gains. They feed only the inverse rows
// of the coprocessor odometry block.
constexpr const char* kSetVelocityCommandGainsDoc =
    "Set the per-axis velocity-command gain [vx, vy, wz] folded into the STM32 forward kinematics "
    "(drivetrain-efficiency compensation).";
constexpr const char* kGetVelocityCommandGainsDoc = "Get the per-axis velocity-command gain [vx, vy, wz].";

}  // namespace

TARVIO_MODULE(quadroll, "Python bindings for libtvo-quadroll", m) {
  // This module drives motors itself, so it carries its own safety stop.
  libtvo::hal::motor::installMotorSafetyStop();

  // Must run before class_ below, because pybind11 needs the IKinematics base already registered
  // to build this subclass.
  py::module_::import("tarvio.kinematics");
  py::module_::import("tarvio.hal");
  py::module_::import("tarvio.foundation");

  // The inherited methods are bound again here against MecanumKinematics under the same Python
  // names, so a call on this type resolves here first.
  class_<MecanumKinematics, IKinematics, std::shared_ptr<MecanumKinematics>>(m, "MecanumKinematics")
      .def(py::init([](Motor* frontLeft, Motor* frontRight, Motor* backLeft, Motor* backRight, double wheelbase,
                       double trackWidth, double wheelRadius, const VelocityCommandGain* gain) {
             // In py::init, keep_alive index 1 is the new instance and 2 to 5 are the four motors
             // in argument order, so reordering parameters would tie the wrong objects. A None
             // motor reaches the native constructor as a null pointer, which throws
             // std::invalid_argument, seen in Python as ValueError.
             return std::make_shared<MecanumKinematics>(frontLeft, frontRight, backLeft, backRight, wheelbase,
                                                        trackWidth, wheelRadius, required(gain));
           }),
           py::arg("front_left_motor"), py::arg("front_right_motor"), py::arg("back_left_motor"),
           py::arg("back_right_motor"), py::arg("wheelbase"), py::arg("track_width"), py::arg("wheel_radius"),
           py::arg("velocity_command_gain") = VelocityCommandGain{},
           // The motors are not owned natively: their Python objects live as long as this one.
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(), py::keep_alive<1, 4>(), py::keep_alive<1, 5>())
      .def("wheel_count", &MecanumKinematics::wheelCount)
      .def(
          "apply_command",
          [](MecanumKinematics& kinematics, const ChassisVelocity* cmd, double dt) {
            // The wheel speeds and saturation flag returned natively are dropped here.
            kinematics.applyCommand(required(cmd), dt);
          },
          py::arg("cmd"), py::arg("dt"))
      .def("estimate_state", &MecanumKinematics::estimateState)
      .def("hard_stop", &MecanumKinematics::hardStop)
      .def("reset_encoders", &MecanumKinematics::resetEncoders, kResetEncodersDoc)
      .def("supports_lateral_motion", &MecanumKinematics::supportsLateralMotion, kSupportsLateralMotionDoc)
      .def("get_wheel_radius", &MecanumKinematics::getWheelRadius, kGetWheelRadiusDoc)
      .def("set_max_wheel_speed", &MecanumKinematics::setMaxWheelSpeed, py::arg("max_wheel_speed"),
           kSetMaxWheelSpeedDoc)
      .def("get_max_wheel_speed", &MecanumKinematics::getMaxWheelSpeed, kGetMaxWheelSpeedDoc)
      .def("set_velocity_command_gains", &MecanumKinematics::setVelocityCommandGains, py::arg("gx"), py::arg("gy"),
           py::arg("gw"), kSetVelocityCommandGainsDoc)
      .def("get_velocity_command_gains", &MecanumKinematics::getVelocityCommandGains, kGetVelocityCommandGainsDoc)
      .def(
          "apply_power_command",
          [](MecanumKinematics& kinematics, const ChassisVelocity* direction, int power_percent) {
            // Out-of-range powers throw std::out_of_range, which pybind11 raises as IndexError,
            // and no wheel has been changed by then.
            kinematics.applyPowerCommand(required(direction), power_percent);
          },
          py::arg("direction"), py::arg("power_percent"), tarvio::bindings::kApplyPowerCommandDoc)
      .def_property_readonly("motors", &MecanumKinematics::getMotors, py::return_value_policy::reference_internal,
                             tarvio::bindings::kKinematicsMotorsDoc);
}
