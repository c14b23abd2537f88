/*
 * Registers the foundation value records and the feedforward controller as Python classes. Each
 * record gets a default constructor, usually a constructor over its fields, read-write field
 * attributes and, through definePrintedForm, a __repr__ and __str__ built from its toString.
 * MotorCalibration takes more care: four field constructors all funnel into makeCalibration, with
 * values for untaken fields read from a default-built record, and its optional pid is a property
 * rather than a plain field. init_motor and init_types register distinct types and do not depend
 * on each other.
 */
#include "foundation_bindings.h"

#include <libtvo/foundation/FeedforwardController.h>
#include <libtvo/foundation/types.h>
#include <tarvio/bindings/class.h>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <optional>

namespace py = pybind11;
using tarvio::bindings::class_;
using namespace libtvo::foundation;

namespace tarvio::foundation_bindings {
namespace {

// Both dunders return the same text, e.g. PidGains() prints as PidGains(kp=1, ki=0, kd=0); T needs
// a toString overload reachable from here, or the instantiation fails to compile.
template <class T>
void definePrintedForm(class_<T>& cls) {
  cls.def("__repr__", [](const T& value) { return toString(value); });
  cls.def("__str__", [](const T& value) { return toString(value); });
}

}  // namespace

void init_motor(py::module_& m) {
  class_<PidGains> gains(m, "PidGains");
  gains.def(py::init<>())
      .def(py::init<double, double, double>(), py::arg("kp"), py::arg("ki"), py::arg("kd"))
      .def_readwrite("kp", &PidGains::kp)
      .def_readwrite("ki", &PidGains::ki)
      .def_readwrite("kd", &PidGains::kd);
  definePrintedForm(gains);

  class_<Feedforward> feedforward(m, "Feedforward");
  feedforward.def(py::init<>())
      .def(py::init<double, double, double>(), py::arg("kS"), py::arg("kV"), py::arg("kA"))
      .def_readwrite("kS", &Feedforward::kS)
      .def_readwrite("kV", &Feedforward::kV)
      .def_readwrite("kA", &Feedforward::kA);
  definePrintedForm(feedforward);

  using OptionalGains = std::optional<PidGains>;
  class_<MotorCalibration> calibration(m, "MotorCalibration");
  // Each overload sets the fields it names; the others keep their defaults.
  const auto makeCalibration = [](double ticksToRad, double velLpfAlpha, OptionalGains pid, double bemfOffset,
                                  double staticFrictionPct) {
    MotorCalibration c;
    c.ticks_to_rad = ticksToRad;
    c.vel_lpf_alpha = velLpfAlpha;
    c.bemf_offset = bemfOffset;
    c.pid = pid;
    c.static_friction_pct = staticFrictionPct;
    return c;
  };
  // A default-built record, copied into each lambda by [=], supplies bemf_offset and
  // static_friction_pct for overloads that do not take them; e.g. MotorCalibration(0.01, 0.3)
  // yields bemf_offset 0, static_friction_pct 0 and pid None.
  const MotorCalibration defaults;
  // pybind11 tries constructor overloads in registration order and uses the first that accepts the
  // arguments, so a call with two positional arguments lands on the two-argument form; a pid of
  // None arrives as std::nullopt through the optional caster from pybind11/stl.h.
  calibration.def(py::init<>())
      .def(py::init([=](double ticksToRad, double velLpfAlpha) {
             return makeCalibration(ticksToRad, velLpfAlpha, std::nullopt, defaults.bemf_offset,
                                    defaults.static_friction_pct);
           }),
           py::arg("ticks_to_rad"), py::arg("vel_lpf_alpha"))
      .def(py::init([=](double ticksToRad, double velLpfAlpha, OptionalGains pid) {
             return makeCalibration(ticksToRad, velLpfAlpha, pid, defaults.bemf_offset, defaults.static_friction_pct);
           }),
           py::arg("ticks_to_rad"), py::arg("vel_lpf_alpha"), py::arg("pid") = py::none())
      .def(py::init([=](double ticksToRad, double velLpfAlpha, OptionalGains pid, double bemfOffset) {
             return makeCalibration(ticksToRad, velLpfAlpha, pid, bemfOffset, defaults.static_friction_pct);
           }),
           py::arg("ticks_to_rad"), py::arg("vel_lpf_alpha"), py::arg("pid") = py::none(),
           py::arg("bemf_offset") = 0.0)
      .def(py::init(makeCalibration), py::arg("ticks_to_rad"), py::arg("vel_lpf_alpha"), py::arg("pid") = py::none(),
           py::arg("bemf_offset") = 0.0, py::arg("static_friction_pct") = 0.0)
      .def_readwrite("ticks_to_rad", &MotorCalibration::ticks_to_rad)
      .def_readwrite("vel_lpf_alpha", &MotorCalibration::vel_lpf_alpha)
      .def_readwrite("bemf_offset", &MotorCalibration::bemf_offset)
      // Reads as a view of the stored gains (None when empty); assigning stores a copy.
      .def_property(
          "pid", [](MotorCalibration& c) -> PidGains* { return c.pid ? &*c.pid : nullptr; },
          [](MotorCalibration& c, OptionalGains pid) {
            // Emptied in place: a view read earlier keeps the last stored gains
            // rather than the bytes of an empty optional copied over them.
            if (pid) {
              // When pid already holds gains this assigns into them, so a view read earlier, which
              // reference_internal keeps valid together with the calibration that owns it, shows
              // the new values; when pid is empty the gains are constructed anew.
              c.pid = *pid;
            } else {
              c.pid.reset();
            }
          },
          py::return_value_policy::reference_internal)
      .def_readwrite("static_friction_pct", &MotorCalibration::static_friction_pct);
  // The printed form nests the gains, or shows pid=None when there are none.
  definePrintedForm(calibration);

  // With the default config every coefficient is zero, so calculate returns 0 until kS, kV or kA
  // is set; acceleration defaults to 0 as in C++.
  class_<FeedforwardController>(m, "FeedforwardController")
      .def(py::init<Feedforward>(), py::arg("config") = Feedforward{})
      .def_readwrite("config", &FeedforwardController::config)
      .def("calculate", &FeedforwardController::calculate, py::arg("velocity"), py::arg("acceleration") = 0.0);
}

void init_types(py::module_& m) {
  class_<ChassisVelocity> velocity(m, "ChassisVelocity");
  // The field constructor requires all three components; units are m/s for vx and vy and rad/s for
  // wz.
  velocity.def(py::init<>())
      .def(py::init<double, double, double>(), py::arg("vx"), py::arg("vy"), py::arg("wz"))
      .def_readwrite("vx", &ChassisVelocity::vx)
      .def_readwrite("vy", &ChassisVelocity::vy)
      .def_readwrite("wz", &ChassisVelocity::wz);
  definePrintedForm(velocity);

  class_<VelocityCommandGain> gain(m, "VelocityCommandGain");
  // Every argument defaults to 1.0, so VelocityCommandGain(wz=0.5) leaves vx and vy at 1.0.
  gain.def(py::init<>())
      .def(py::init<double, double, double>(), py::arg("vx") = 1.0, py::arg("vy") = 1.0, py::arg("wz") = 1.0)
      .def_readwrite("vx", &VelocityCommandGain::vx)
      .def_readwrite("vy", &VelocityCommandGain::vy)
      .def_readwrite("wz", &VelocityCommandGain::wz);
  definePrintedForm(gain);

  // Pose has only the default constructor: a new pose starts at the origin with heading 0, and
  // scripts set its fields afterwards.
  class_<Pose> pose(m, "Pose");
  // `position` reads as a read-only float32 view of the pose's own storage.
  pose.def(py::init<>()).def_readwrite("position", &Pose::position).def_readwrite("heading", &Pose::heading);
  definePrintedForm(pose);
}

}  // namespace tarvio::foundation_bindings
