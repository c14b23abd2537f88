/*
 * Registers AnalogSensor for Python: it is constructed from a port number, read() forwards to the
 * native read, and port is a read-only property fed by getPort.
 */
#include "hal_bindings.h"

#include <libtvo/hal/analog/AnalogSensor.h>
#include <tarvio/bindings/class.h>

namespace py = pybind11;
using tarvio::bindings::class_;

namespace tarvio::hal_bindings {

void init_analog(py::module_& m) {
  using libtvo::hal::analog::AnalogSensor;
  class_<AnalogSensor>(m, "AnalogSensor")
      .def(py::init<int>(), py::arg("port"))
      .def("read", &AnalogSensor::read)
      .def_property_readonly("port", &AnalogSensor::getPort);
}

}  // namespace tarvio::hal_bindings
