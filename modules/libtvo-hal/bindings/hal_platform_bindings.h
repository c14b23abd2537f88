#pragma once
// Registration functions of the hal module for the odometry types, the
// platform submodule and the heartbeat diagnostics.

#include <pybind11/pybind11.h>

namespace tarvio::hal_bindings {

void init_odometry(pybind11::module_& m);
void init_platform(pybind11::module_& m);
void init_heartbeat(pybind11::module_& m);

}  // namespace tarvio::hal_bindings
