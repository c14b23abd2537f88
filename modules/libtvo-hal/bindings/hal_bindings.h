/*
 * Declares the registration functions that the hal module's initialization calls, one per device
 * group, to add Python types and functions to its module object.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace tarvio::hal_bindings {

void init_imu(pybind11::module_& m);
void init_analog(pybind11::module_& m);
void init_digital(pybind11::module_& m);
void init_motor(pybind11::module_& m);
void init_servo(pybind11::module_& m);
void init_odometry(pybind11::module_& m);
void init_platform(pybind11::module_& m);
void init_heartbeat(pybind11::module_& m);

}  // namespace tarvio::hal_bindings
