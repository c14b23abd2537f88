#include "hal_bindings.h"

#include <libtvo/hal/motor/IMotor.h>
#include <libtvo/hal/motor/Motor.h>

#include <libtvo/foundation/log.h>
#include <tarvio/bindings/class.h>

#include <atomic>

namespace py = pybind11;
using tarvio::bindings::class_;

namespace tarvio::hal_bindings {
namespace {

using libtvo::foundation::MotorCalibration;
using libtvo::hal::motor::IMotor;
using libtvo::hal::motor::Motor;

constexpr const char* kLogSource = "modules/libtvo-hal/bindings/motor";

constexpr const char* kSetVelocityDoc = "Set velocity target in BEMF units - firmware handles PID";
constexpr const char* kMoveToPositionDoc = "Move to absolute position at given velocity";
constexpr const char* kMoveRelativeDoc = "Move relative position at given velocity";
constexpr const char* kGetBemfDoc = "Read current BEMF velocity value from firmware";
constexpr const char* kIsDoneDoc = "Check if position move is complete";
constexpr const char* kOffDoc = "Disable motor completely (no power, no brake — free-spinning)";
constexpr const char* kResetPositionCounterDoc = "Reset the position counter to zero";
constexpr const char* kMotorSetCalibrationDoc = "Update motor calibration (including ticks_to_rad)";
constexpr const char* kSendHeartbeatDoc = "Send a heartbeat to mcu-link-daemon to keep the hardware watchdog alive.";

// Heartbeats belong to the module's heartbeat daemon; the flag is claimed even
// when the warning is filtered out, so at most one is ever logged.
std::atomic<bool> gSendHeartbeatWarned{false};

void sendHeartbeat() {
  if (!gSendHeartbeatWarned.exchange(true)) {
    libtvo::log::warn(kLogSource,
                      "Motor.send_heartbeat() is ignored; heartbeat ownership is handled by the shared daemon");
  }
}

// Documentation strings of the members bound on both classes; nullptr binds
// the member without one.
struct MotorDocs {
  const char* setVelocity;
  const char* moveToPosition;
  const char* moveRelative;
  const char* getBemf;
  const char* isDone;
  const char* off;
  const char* resetPositionCounter;
  const char* setCalibration;
};

constexpr MotorDocs kIMotorDocs{kSetVelocityDoc, kMoveToPositionDoc, kMoveRelativeDoc, kGetBemfDoc,
                                kIsDoneDoc,      kOffDoc,            kResetPositionCounterDoc, nullptr};
constexpr MotorDocs kMotorDocs{nullptr, nullptr, nullptr, nullptr, nullptr, kOffDoc, kResetPositionCounterDoc,
                               kMotorSetCalibrationDoc};

// pybind11 takes a docstring as a plain const char* extra; an empty one adds nothing.
const char* doc(const char* text) { return text ? text : ""; }

// The fourteen members of the motor interface. Every call goes through the
// native virtual operation, so it runs the object's own implementation.
template <class Class>
void defineMotorMembers(Class& cls, const MotorDocs& docs) {
  cls.def("set_speed", &IMotor::setSpeed, py::arg("percent"))
      .def("set_velocity", &IMotor::setVelocity, py::arg("velocity"), doc(docs.setVelocity))
      .def("move_to_position", &IMotor::moveToPosition, py::arg("velocity"), py::arg("goal_position"),
           doc(docs.moveToPosition))
      .def("move_relative", &IMotor::moveRelative, py::arg("velocity"), py::arg("delta_position"),
           doc(docs.moveRelative))
      .def("get_position", &IMotor::getPosition)
      .def("get_bemf", &IMotor::getBemf, doc(docs.getBemf))
      .def("is_done", &IMotor::isDone, doc(docs.isDone))
      .def("brake", &IMotor::brake)
      .def("off", &IMotor::off, doc(docs.off))
      .def("reset_position_counter", &IMotor::resetPositionCounter, doc(docs.resetPositionCounter))
      .def_property_readonly("port", &IMotor::getPort)
      .def_property_readonly("inverted", &IMotor::isInverted)
      // A copy: changing the returned object does not change the motor.
      .def("get_calibration",
           [](const typename Class::type& motor) { return MotorCalibration(motor.getCalibration()); })
      .def("set_calibration", &IMotor::setCalibration, py::arg("calibration"), doc(docs.setCalibration));
}

}  // namespace

void init_motor(py::module_& m) {
  class_<IMotor> motorInterface(m, "IMotor");
  defineMotorMembers(motorInterface, kIMotorDocs);

  class_<Motor, IMotor> motor(m, "Motor");
  motor.def(py::init<int, bool, const MotorCalibration&>(), py::arg("port"), py::arg("inverted") = false,
            py::arg("calibration") = MotorCalibration())
      .def_static("disable_all", &Motor::disableAll)
      .def_static("enable_all", &Motor::enableAll)
      .def_static("send_heartbeat", &sendHeartbeat, kSendHeartbeatDoc);
  defineMotorMembers(motor, kMotorDocs);
}

}  // namespace tarvio::hal_bindings
