/*
 * Registers DigitalSensor and ButtonGroup for Python, both held by shared_ptr. ButtonGroup has
 * DigitalSensor as its Python base, so it inherits the port property and passes isinstance checks
 * against DigitalSensor, while its own read shadows the base's.
 */
#include "hal_bindings.h"

#include <libtvo/hal/digital/ButtonGroup.h>
#include <libtvo/hal/digital/DigitalSensor.h>
#include <tarvio/bindings/class.h>

#include <pybind11/stl.h>

#include <memory>
#include <vector>

namespace py = pybind11;
using tarvio::bindings::class_;

namespace tarvio::hal_bindings {

void init_digital(py::module_& m) {
  using libtvo::hal::digital::ButtonGroup;
  using libtvo::hal::digital::DigitalSensor;

  class_<DigitalSensor, std::shared_ptr<DigitalSensor>>(m, "DigitalSensor")
      .def(py::init<int>(), py::arg("port"))
      .def("read", &DigitalSensor::read)
      .def_property_readonly("port", &DigitalSensor::getPort);

  // The ports lambda returns by value, so Python gets a converted copy of the ports rather than a
  // view of the group's storage.
  class_<ButtonGroup, DigitalSensor, std::shared_ptr<ButtonGroup>>(m, "ButtonGroup")
      .def(py::init<std::vector<int>>(), py::arg("ports"))
      .def("read", &ButtonGroup::read)
      .def("ports", [](const ButtonGroup& group) { return group.ports(); });
}

}  // namespace tarvio::hal_bindings
