/*
 * Declares the six registration functions that the foundation module's initialization calls to add
 * their Python types and functions to one module object.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace tarvio::foundation_bindings {

void init_pid(pybind11::module_& m);
void init_logger(pybind11::module_& m);
void init_motor(pybind11::module_& m);
void init_types(pybind11::module_& m);
void init_speed_mode(pybind11::module_& m);
void init_transport(pybind11::module_& m);

}  // namespace tarvio::foundation_bindings
