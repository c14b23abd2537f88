#pragma once

#include <pybind11/pybind11.h>

namespace tarvio::sim_bindings {

// Pose2D, Vec2, SensorMount, RobotConfig, DrivetrainKind, SimMotorMap.
void init_types(pybind11::module_& m);
// Makes the map module's WorldMap, MapSegment and FtmapParseError attributes of `m`
// (the very same classes, so objects of either module are accepted by both).
void init_map_types(pybind11::module_& m);
void init_world(pybind11::module_& m);
// The submodule `mock`, which attaches a simulator to the process-wide mock
// platform; it is defined beside the mock platform's bindings and registered last.
void init_mock(pybind11::module_& m);

}  // namespace tarvio::sim_bindings
