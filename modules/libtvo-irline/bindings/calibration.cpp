#include "irline_bindings.h"

#include <libtvo/irline/IRSensor.h>
#include <libtvo/irline/IRSensorCalibration.h>
#include <tarvio/bindings/class.h>
#include <tarvio/bindings/text.h>

#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;
using tarvio::bindings::class_;
using tarvio::bindings::Text;

namespace tarvio::irline_bindings {

// A flag that takes the truth value of any Python object (None is false), not
// only of True, False and NumPy booleans.
struct TruthValue {
  bool value = false;
};

}  // namespace tarvio::irline_bindings

namespace pybind11::detail {

template <>
struct type_caster<tarvio::irline_bindings::TruthValue> {
  PYBIND11_TYPE_CASTER(tarvio::irline_bindings::TruthValue, const_name("bool"));

  bool load(handle source, bool /*convert*/) {
    const int truth = PyObject_IsTrue(source.ptr());
    if (truth < 0) {
      PyErr_Clear();
      return false;
    }
    value.value = truth != 0;
    return true;
  }

  static handle cast(tarvio::irline_bindings::TruthValue source, return_value_policy, handle) {
    return py::bool_(source.value).release();
  }
};

}  // namespace pybind11::detail

namespace tarvio::irline_bindings {
namespace {

using libtvo::sensors::ir::IRSensor;
using libtvo::sensors::ir::IRSensorCalibration;

// The list caster lets None through as a null pointer; the procedure needs sensors.
const std::vector<IRSensor*>& requireSensors(const std::vector<IRSensor*>& sensors) {
  if (std::find(sensors.begin(), sensors.end(), nullptr) != sensors.end()) {
    throw py::type_error("sensors must be IRSensor objects, not None");
  }
  return sensors;
}

}  // namespace

void init_calibration(py::module_& m) {
  // Static operations only: no constructor, so Python cannot instantiate it.
  class_<IRSensorCalibration>(m, "IRSensorCalibration")
      .def_static(
          "calibrateSensors",
          [](const std::vector<IRSensor*>& sensors, float durationSeconds, TruthValue usePre,
             const Text& set_name) {
            return IRSensorCalibration::calibrateSensors(requireSensors(sensors), durationSeconds, usePre.value,
                                                         set_name.value);
          },
          py::arg("sensors"), py::arg("durationSeconds") = 5.0F, py::arg("usePre") = false,
          py::arg("set_name") = "default")
      .def_static(
          "collectValues",
          [](const std::vector<IRSensor*>& sensors, float durationSeconds) {
            return IRSensorCalibration::collectValues(requireSensors(sensors), durationSeconds);
          },
          py::arg("sensors"), py::arg("durationSeconds") = 5.0F);
}

}  // namespace tarvio::irline_bindings
