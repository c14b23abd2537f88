/*
 * Registers foundation types for Python: the PID configuration and controller, the process-wide
 * speed-mode flag, and transport entry points. The transport names are registered, but this build
 * has no transport. get_transport always raises, and shutdown_transport does nothing.
 */
#include "foundation_bindings.h"

#include <libtvo/foundation/types.h>
#include <mervak/PidController.h>
#include <mervak/SpeedModeContext.h>
#include <tarvio/bindings/class.h>

#include <cstdint>
#include <stdexcept>

namespace py = pybind11;
using tarvio::bindings::class_;
using namespace libtvo::foundation;

namespace tarvio::foundation_bindings {
namespace {

constexpr const char* kTransportUnavailable = "tarvio transport is not available in this build (mock driver bundle)";

constexpr const char* kIsSpeedModeEnabledDoc = "Return True if SpeedMode is currently active (BEMF disabled).";
constexpr const char* kSetSpeedModeEnabledDoc =
    "Set the process-wide SpeedMode flag. Should only be called by the `SetSpeedMode` step after the firmware has "
    "acknowledged the BEMF-disable command; calling it directly bypasses the firmware handshake and leaves the "
    "library/firmware state inconsistent.";

// A transport subscription handle; this build has no transport, so none is ever made.
struct PySubscription {
  std::uint64_t id = 0;
};

}  // namespace

void init_pid(py::module_& m) {
  class_<PidConfig> config(m, "PidConfig");
  // The eight doubles are passed by position, so the argument names and defaults must follow the
  // order that PidConfig's initialisation takes.
  config
      .def(py::init<double, double, double, double, double, double, double, double>(), py::arg("kp") = 1.0,
           py::arg("ki") = 0.0, py::arg("kd") = 0.0, py::arg("integral_max") = 10.0,
           py::arg("integral_deadband") = 0.01, py::arg("derivative_lpf_alpha") = 0.1,
           py::arg("output_min") = -10.0, py::arg("output_max") = 10.0)
      .def_readwrite("kp", &PidConfig::kp)
      .def_readwrite("ki", &PidConfig::ki)
      .def_readwrite("kd", &PidConfig::kd)
      .def_readwrite("integral_max", &PidConfig::integral_max)
      .def_readwrite("integral_deadband", &PidConfig::integral_deadband)
      .def_readwrite("derivative_lpf_alpha", &PidConfig::derivative_lpf_alpha)
      .def_readwrite("output_min", &PidConfig::output_min)
      .def_readwrite("output_max", &PidConfig::output_max)
      .def("__repr__", [](const PidConfig& c) { return toString(c); })
      .def("__str__", [](const PidConfig& c) { return toString(c); });

  // The default is a value-initialised native PidConfig, not one built from the Python defaults
  // above.
  class_<PidController>(m, "PidController")
      .def(py::init<PidConfig>(), py::arg("config") = PidConfig{})
      .def("update", &PidController::update, py::arg("error"), py::arg("dt"))
      .def("reset", &PidController::reset)
      .def("set_gains", &PidController::setGains, py::arg("kp"), py::arg("ki"), py::arg("kd"))
      .def_property_readonly("integral", &PidController::getIntegral)
      .def_property_readonly("derivative", &PidController::getDerivative);
}

void init_speed_mode(py::module_& m) {
  // This is the flag that MotorAdapter::setVelocity reads: while it is set, commanding a velocity
  // skips the encoder update.
  m.def(
      "is_speed_mode_enabled", [] { return SpeedModeContext::instance().isSpeedModeEnabled(); },
      kIsSpeedModeEnabledDoc);
  m.def(
      "set_speed_mode_enabled", [](bool enabled) { SpeedModeContext::instance().setSpeedModeEnabled(enabled); },
      py::arg("enabled"), kSetSpeedModeEnabledDoc);
}

void init_transport(py::module_& m) {
  // Registered so the type exists for Python, though no instance is ever created in this build.
  class_<PySubscription>(m, "Subscription")
      .def_property_readonly("subscription_id", [](const PySubscription& s) { return s.id; });
  // Always throws; pybind11 raises it in Python as RuntimeError.
  m.def("get_transport", []() -> py::object { throw std::runtime_error(kTransportUnavailable); });
  m.def("shutdown_transport", [] {});
}

}  // namespace tarvio::foundation_bindings
