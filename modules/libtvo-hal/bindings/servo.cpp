/*
 * Exposes the servo class to Python: a Servo is built from its port number, each per-servo
 * operation is an instance method, and fully_disable_all is called on the class itself.
 */
#include "hal_bindings.h"

#include <libtvo/hal/servo/Servo.h>
#include <tarvio/bindings/class.h>

namespace py = pybind11;
using tarvio::bindings::class_;

namespace tarvio::hal_bindings {

void init_servo(py::module_& m) {
  using libtvo::hal::servo::Servo;
  // The only constructor takes a port, so Python cannot create a Servo without one; easing may be
  // left out and then passes 3 to setSmoothPosition.
  class_<Servo>(m, "Servo")
      .def(py::init<int>(), py::arg("port"))
      .def("set_position", &Servo::setPosition, py::arg("position"))
      .def("get_position", &Servo::getPosition)
      .def("enable", &Servo::enable)
      .def("disable", &Servo::disable)
      .def_property_readonly("port", &Servo::getPort)
      .def_static("fully_disable_all", &Servo::fullyDisableAll)
      .def("set_smooth_position", &Servo::setSmoothPosition, py::arg("target_deg"), py::arg("speed_deg_per_sec"),
           py::arg("easing") = 3);
}

}  // namespace tarvio::hal_bindings
