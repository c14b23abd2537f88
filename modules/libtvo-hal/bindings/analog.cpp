#include "hal_bindings.h"

#include <libtvo/hal/analog/AnalogSensor.h>

namespace py = pybind11;

namespace tarvio::hal_bindings {

void init_analog(py::module_& m) {
  using libtvo::hal::analog::AnalogSensor;
  py::class_<AnalogSensor>(m, "AnalogSensor")
      .def(py::init<int>(), py::arg("port"))
      .def("read", &AnalogSensor::read)
      .def_property_readonly("port", &AnalogSensor::getPort);
}

}  // namespace tarvio::hal_bindings
