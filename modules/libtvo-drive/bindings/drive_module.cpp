/*
 * Exposes the drive library to Python as the module drive: the per-axis velocity controller, the
 * single-motor adapter, the two control configurations and the chassis drive. Each binding is a
 * thin lambda or member pointer over the native class. Object arguments arrive as pointers and go
 * through required before the native call. Lifetimes across the boundary are held with keep_alive
 * on constructors and reference_internal on returned references, because the native adapter and
 * drive keep plain pointers or references. Module initialisation installs the motor safety stop
 * before any class is registered.
 */
#include <libtvo/drive/Drive.h>
#include <libtvo/drive/MotorAdapter.h>
#include <libtvo/drive/VelocityController.h>
#include <libtvo/hal/imu/IMU.h>
#include <libtvo/hal/motor/Motor.h>
#include <libtvo/hal/motor/MotorSafetyStop.h>
#include <tarvio/bindings/class.h>
#include <tarvio/bindings/kinematics_docs.h>
#include <tarvio/bindings/module.h>
#include <tarvio/bindings/required.h>

#include <pybind11/stl.h>

#include <memory>
#include <utility>

namespace py = pybind11;
using tarvio::bindings::class_;
using libtvo::drive::AxisVelocityControlConfig;
using libtvo::drive::ChassisVelocityControlConfig;
using libtvo::drive::Drive;
using libtvo::drive::MotorAdapter;
using libtvo::drive::VelocityController;
using libtvo::foundation::ChassisVelocity;
using libtvo::foundation::Feedforward;
using libtvo::foundation::PidGains;
using libtvo::hal::imu::IMU;
using libtvo::hal::motor::Motor;
using libtvo::kinematics::IKinematics;
using tarvio::bindings::required;

namespace {

// The config comes back by value, so editing the Python copy changes nothing until it is passed to
// set_velocity_control_config.
constexpr const char* kGetVelocityControlConfigDoc = "Get the current velocity control config (copy)";
constexpr const char* kGetWheelRadiusDoc = "Get the wheel radius from kinematics in meters";
constexpr const char* kSupportsLateralMotionDoc =
    "Query whether the drivetrain can strafe sideways (delegates to kinematics)";
constexpr const char* kGetMotorsDoc = "Get all drive motors managed by the kinematics";

void registerVelocityController(py::module_& m) {
  class_<VelocityController>(m, "VelocityController")
      .def(py::init([](const PidGains* g, const Feedforward* ff) {
             // Pointer parameters let Python pass None into the lambda; required gives the native
             // constructor the values it takes.
             return std::make_unique<VelocityController>(required(g), required(ff));
           }),
           py::arg("g"), py::arg("ff"))
      .def(
          "set_gains", [](VelocityController& c, const PidGains* g) { c.setGains(required(g)); }, py::arg("g"))
      .def(
          "set_ff", [](VelocityController& c, const Feedforward* ff) { c.setFF(required(ff)); }, py::arg("ff"))
      .def(
          "gains", [](VelocityController& c) -> PidGains& { return c.gains(); },
          py::return_value_policy::reference_internal)
      .def(
          "ff", [](VelocityController& c) -> Feedforward& { return c.ff(); },
          py::return_value_policy::reference_internal)
      .def(
          "compute",
          [](VelocityController& c, double w_ref, double a_ref, double w_meas, double dt, double u_max) {
            // The native out-parameter becomes the second element of a tuple, so Python gets (u,
            // saturated): for example (0.8, False) when the output stays inside u_max, or a
            // clamped u with True when it does not.
            bool saturated = false;
            const double u = c.compute(w_ref, a_ref, w_meas, dt, u_max, &saturated);
            return std::make_pair(u, saturated);
          },
          py::arg("w_ref"), py::arg("a_ref"), py::arg("w_meas"), py::arg("dt"), py::arg("u_max"))
      .def("reset", &VelocityController::reset);
}

void registerMotorAdapter(py::module_& m) {
  // The adapter keeps only a raw pointer to the motor, so keep_alive<1, 2> holds the Python motor
  // object for as long as the adapter lives. set_velocity passes null for saturated because the
  // adapter always reports false, so Python gets nothing back.
  class_<MotorAdapter>(m, "MotorAdapter")
      .def(py::init([](Motor* motor) { return std::make_unique<MotorAdapter>(motor); }), py::arg("motor"),
           py::keep_alive<1, 2>())
      .def(
          "set_velocity", [](MotorAdapter& a, double w_ref, double dt) { a.setVelocity(w_ref, dt, nullptr); },
          py::arg("w_ref"), py::arg("dt"))
      .def("get_velocity", &MotorAdapter::getVelocity)
      .def("brake", &MotorAdapter::brake)
      .def("update_encoder_velocity", &MotorAdapter::updateEncoderVelocity, py::arg("dt"));
}

void registerDrive(py::module_& m) {
  class_<AxisVelocityControlConfig>(m, "AxisVelocityControlConfig")
      .def(py::init<>())
      .def(py::init([](const PidGains* pid, const Feedforward* ff) {
             // Brace initialisation fills pid first, then ff, so the argument order must follow
             // the struct's field order.
             return AxisVelocityControlConfig{required(pid), required(ff)};
           }),
           py::arg("pid"), py::arg("ff"))
      .def_readwrite_required("pid", &AxisVelocityControlConfig::pid)
      .def_readwrite_required("ff", &AxisVelocityControlConfig::ff);

  // Only a default constructor: each axis starts open loop (zero PID, unit velocity feedforward)
  // and is changed through vx, vy and wz.
  class_<ChassisVelocityControlConfig>(m, "ChassisVelocityControlConfig")
      .def(py::init<>())
      .def_readwrite_required("vx", &ChassisVelocityControlConfig::vx)
      .def_readwrite_required("vy", &ChassisVelocityControlConfig::vy)
      .def_readwrite_required("wz", &ChassisVelocityControlConfig::wz);

  class_<Drive>(m, "Drive")
      .def(py::init([](std::shared_ptr<IKinematics> kinematics, const ChassisVelocityControlConfig* config,
                       IMU* imu) {
             // The shared kinematics is moved into the drive; a null one makes the Drive
             // constructor throw std::invalid_argument.
             return std::make_unique<Drive>(std::move(kinematics), required(config), required(imu));
           }),
           py::arg("kinematics"), py::arg("vel_config"), py::arg("imu"),
           // The drive shares the native kinematics; its Python object also keeps the
           // motors that object holds, and the IMU is only referenced natively.
           py::keep_alive<1, 2>(), py::keep_alive<1, 4>())
      .def(
          "set_velocity", [](Drive& drive, const ChassisVelocity* v) { drive.setVelocity(required(v)); },
          py::arg("v_body"))
      .def(
          "update", [](Drive& drive, double dt) { drive.update(dt); }, py::arg("dt"))
      .def("estimate_state", &Drive::estimateState)
      .def("wheel_count", &Drive::wheelCount)
      .def("soft_stop", &Drive::softStop)
      .def("hard_stop", &Drive::hardStop)
      .def(
          "set_velocity_control_config",
          [](Drive& drive, const ChassisVelocityControlConfig* config) {
            // This rebuilds all three controllers, so their integral and derivative state restart
            // from zero.
            drive.setVelocityControlConfig(required(config));
          },
          py::arg("config"))
      .def(
          "get_velocity_control_config",
          [](const Drive& drive) { return drive.getVelocityControlConfig(); }, kGetVelocityControlConfigDoc)
      .def("reset_velocity_controllers", &Drive::resetVelocityControllers)
      .def("get_wheel_radius", &Drive::getWheelRadius, kGetWheelRadiusDoc)
      .def(
          "apply_power_command",
          [](Drive& drive, const ChassisVelocity* direction, int power_percent) {
            // This goes straight to the kinematics and bypasses the velocity loop and its
            // controllers.
            drive.applyPowerCommand(required(direction), power_percent);
          },
          py::arg("direction"), py::arg("power_percent"), tarvio::bindings::kApplyPowerCommandDoc)
      .def("supports_lateral_motion", &Drive::supportsLateralMotion, kSupportsLateralMotionDoc)
      .def("get_motors", &Drive::getMotors, py::return_value_policy::reference_internal, kGetMotorsDoc);
}

}  // namespace

TARVIO_MODULE(drive, "Python bindings for libtvo-drive", m) {
  // This module drives motors itself, so it carries its own safety stop.
  libtvo::hal::motor::installMotorSafetyStop();

  // Imports nothing: the foundation, hal and kinematics types it takes are found in
  // the shared type registry once the caller has imported those modules.
  registerVelocityController(m);
  registerMotorAdapter(m);
  registerDrive(m);
}
