#pragma once

#include <libtvo/map/MapTypes.h>
#include <libtvo/map/WorldMap.h>

#include <pybind11/pybind11.h>

namespace tarvio::map_bindings {

void init_exception(pybind11::module_& m);
void init_values(pybind11::module_& m);
void init_world_map(pybind11::module_& m);

// The offset of any object that carries one: a SensorOffset, or anything with
// forward_cm and strafe_cm attributes.
libtvo::map::SensorOffset resolveSensorOffset(const pybind11::handle& sensor);

// The value of a required top-level key of a decoded ftmap document.
pybind11::object requireFtmapKey(const pybind11::dict& data, const char* key);
// A map from a decoded version-1 ftmap document.
libtvo::map::WorldMap worldMapFromFtmapDict(const pybind11::dict& data);

}  // namespace tarvio::map_bindings
