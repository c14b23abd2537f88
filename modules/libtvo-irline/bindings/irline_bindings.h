/*
 * Registration functions that each add one class to the irline module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace tarvio::irline_bindings {

void init_ir_sensor(pybind11::module_& m);
void init_calibration(pybind11::module_& m);

}  // namespace tarvio::irline_bindings
