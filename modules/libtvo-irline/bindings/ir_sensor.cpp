/*
 * Exposes IRSensor to Python as a subclass of the bound AnalogSensor. It provides a port
 * constructor, setCalibration taking black then white in the native parameter order, read-only
 * threshold properties, and the calibration and classification queries, each forwarded directly to
 * the C++ member.
 */
#include "irline_bindings.h"

#include <libtvo/hal/analog/AnalogSensor.h>
#include <libtvo/irline/IRSensor.h>
#include <tarvio/bindings/class.h>

#include <pybind11/stl.h>

namespace py = pybind11;
using tarvio::bindings::class_;

namespace tarvio::irline_bindings {

void init_ir_sensor(py::module_& m) {
  using libtvo::hal::analog::AnalogSensor;
  using libtvo::sensors::ir::IRSensor;
  // Naming AnalogSensor as the base requires its binding to be registered first.
  class_<IRSensor, AnalogSensor>(m, "IRSensor")
      .def(py::init<const int&>(), py::arg("port"))
      .def("setCalibration", &IRSensor::setCalibration, py::arg("black_threshold"), py::arg("white_threshold"))
      .def("calibrate", &IRSensor::calibrate, py::arg("values"))
      .def_property_readonly("blackThreshold", &IRSensor::blackThreshold)
      .def_property_readonly("whiteThreshold", &IRSensor::whiteThreshold)
      .def("isCalibrated", &IRSensor::isCalibrated)
      .def("probabilityOfBlack", &IRSensor::probabilityOfBlack)
      .def("probabilityOfWhite", &IRSensor::probabilityOfWhite)
      .def("isOnBlack", &IRSensor::isOnBlack)
      .def("isOnWhite", &IRSensor::isOnWhite);
}

}  // namespace tarvio::irline_bindings
