/*
 * Exposes WorldMap to Python with its table size, segment and layer queries, point and sensor
 * tests, and ftmap loading. Segment lists from segments, all_segments and layer_segments pass
 * through copyOf, so changing them in Python never changes the map. Sensor queries take a bound
 * SensorOffset or any object with forward_cm and strafe_cm attributes, and resolveSensorOffset
 * turns either into a SensorOffset before the map is asked. Several names are aliases bound to the
 * same member, such as width_cm and table_width_cm, or load and load_ftmap.
 */
#include "map_bindings.h"

#include <libtvo/map/printed.h>
#include <tarvio/bindings/class.h>

#include <pybind11/stl.h>

#include <cstddef>
#include <string>
#include <vector>

namespace py = pybind11;
using tarvio::bindings::class_;
using namespace libtvo::map;

namespace tarvio::map_bindings {
namespace {

// Message of the TypeError raised when a sensor argument is neither a SensorOffset nor carries
// both offset attributes.
constexpr const char* kSensorArgumentError =
    "sensor argument must be a SensorOffset or expose forward_cm/strafe_cm attributes";

// Lists handed to Python are copies: changing them never changes the map.
std::vector<MapSegment> copyOf(const std::vector<MapSegment>& segments) { return segments; }

// Python attribute lookup in which a lookup that raises counts as a missing
// attribute (without reporting the swallowed error).
bool hasAttribute(const py::handle& object, const char* name) {
  // PyObject_GetAttrString yields a new reference, or null with a Python error set; any error, not
  // only AttributeError, is treated as the attribute being absent.
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (value == nullptr) {
    // Clearing the pending error keeps it from surfacing later from an unrelated Python call.
    PyErr_Clear();
    return false;
  }
  // Only presence matters, so the new reference is released at once.
  Py_DECREF(value);
  return true;
}

}  // namespace

SensorOffset resolveSensorOffset(const py::handle& sensor) {
  // A bound SensorOffset is cast directly, so its attributes are never looked up through Python.
  if (py::isinstance<SensorOffset>(sensor)) {
    return sensor.cast<SensorOffset>();
  }
  // Both attributes must exist before either is read. Each is fetched twice, once here and once by
  // attr, so a computed property runs twice; a value that cannot become a float raises pybind11's
  // cast error rather than the TypeError below.
  if (hasAttribute(sensor, "forward_cm") && hasAttribute(sensor, "strafe_cm")) {
    const auto forward = sensor.attr("forward_cm").cast<float>();
    const auto strafe = sensor.attr("strafe_cm").cast<float>();
    return SensorOffset{forward, strafe};
  }
  throw py::type_error(kSensorArgumentError);
}

void init_world_map(py::module_& m) {
  // table_width_cm and width_cm, like segments and all_segments, bind the same members; lines and
  // walls return what the map gives, without passing through copyOf.
  class_<WorldMap>(m, "WorldMap",
                       "Canonical Tessball table map. Bottom-left origin, +X right, +Y up, all dimensions in cm.")
      .def(py::init<>())
      .def_property_readonly("table_width_cm", &WorldMap::tableWidthCm)
      .def_property_readonly("table_height_cm", &WorldMap::tableHeightCm)
      .def_property_readonly("width_cm", &WorldMap::tableWidthCm)
      .def_property_readonly("height_cm", &WorldMap::tableHeightCm)
      .def("set_table", &WorldMap::setTable, py::arg("width_cm"), py::arg("height_cm"))
      .def("add_segment", &WorldMap::addSegment, py::arg("segment"))
      .def("clear", &WorldMap::clear)
      .def("segments", [](const WorldMap& map) { return copyOf(map.segments()); })
      .def("lines", &WorldMap::lines)
      .def("walls", &WorldMap::walls, "Wall segments plus the four synthesized table-border edges.")
      .def("all_segments", [](const WorldMap& map) { return copyOf(map.segments()); },
           "Authored segments (lines + explicit walls), excluding the synthesized table-border walls.")
      .def("is_on_line", py::overload_cast<float, float>(&WorldMap::isOnLine, py::const_), py::arg("x_cm"),
           py::arg("y_cm"))
      .def_property_readonly("layer_count", [](const WorldMap& map) { return map.layers().size(); })
      .def("layer_index", &WorldMap::layerIndex, py::arg("id"), "Index of the layer with this id, or -1 when absent.")
      .def_property_readonly("transition_count", [](const WorldMap& map) { return map.transitions().size(); })
      .def("layer_segments", [](const WorldMap& map, std::size_t layer) { return copyOf(map.layerSegments(layer)); },
           py::arg("layer_idx"), "Authored segments of layer `layer_idx`.")
      .def("is_on_line_layer", py::overload_cast<float, float, std::size_t>(&WorldMap::isOnLine, py::const_),
           py::arg("x_cm"), py::arg("y_cm"), py::arg("layer_idx"),
           "is_on_line resolved against a specific layer's segments.")
      .def("is_on_black_line", &WorldMap::isOnBlackLine, py::arg("x_cm"), py::arg("y_cm"),
           "Legacy alias for is_on_line, kept for libtvo-sim compatibility.")
      .def("is_on_wall", py::overload_cast<float, float>(&WorldMap::isOnWall, py::const_), py::arg("x_cm"),
           py::arg("y_cm"))
      .def("distance_to_nearest_line", &WorldMap::distanceToNearestLine, py::arg("x_cm"), py::arg("y_cm"))
      .def("distance_to_nearest_wall", &WorldMap::distanceToNearestWall, py::arg("x_cm"), py::arg("y_cm"))
      .def(
          "sensor_field_position",
          [](const WorldMap& map, float x, float y, float heading, const py::object& sensor) {
            // The sensor is resolved on each call, so a changed attribute on an object that is not
            // a SensorOffset takes effect at the next query.
            return map.sensorFieldPosition(x, y, heading, resolveSensorOffset(sensor));
          },
          py::arg("robot_x_cm"), py::arg("robot_y_cm"), py::arg("robot_heading_rad"), py::arg("sensor"),
          "Project a robot-local sensor mount into field coordinates. `sensor` may be a SensorOffset or any "
          "object with `forward_cm`/`strafe_cm` attributes (e.g. SensorPosition).")
      .def(
          "sensor_is_on_line",
          [](const WorldMap& map, float x, float y, float heading, const py::object& sensor) {
            // Same sensor resolution as sensor_field_position, so a sensor of neither form raises
            // TypeError before the map is queried.
            return map.sensorIsOnLine(x, y, heading, resolveSensorOffset(sensor));
          },
          py::arg("robot_x_cm"), py::arg("robot_y_cm"), py::arg("robot_heading_rad"), py::arg("sensor"))
      .def(
          "sensor_is_on_wall",
          [](const WorldMap& map, float x, float y, float heading, const py::object& sensor) {
            // Resolved the same way; only the wall test differs.
            return map.sensorIsOnWall(x, y, heading, resolveSensorOffset(sensor));
          },
          py::arg("robot_x_cm"), py::arg("robot_y_cm"), py::arg("robot_heading_rad"), py::arg("sensor"))
      .def(
          "load", [](WorldMap& map, const std::string& path) { map.loadFtmap(path); }, py::arg("path"),
          "Load an .ftmap file from disk (TableMapFileV1 schema).")
      .def(
          "load_ftmap", [](WorldMap& map, const std::string& path) { map.loadFtmap(path); }, py::arg("path"),
          "Legacy alias for load(), kept for libtvo-sim compatibility.")
      .def("parse_ftmap", &WorldMap::parseFtmap, py::arg("content"), "Parse an in-memory ftmap document.")
      .def_static("from_ftmap", &worldMapFromFtmapDict, py::arg("data"),
                  "Build a WorldMap from a parsed ftmap dict (the same shape that tarvio.project.yml stores under "
                  "robot.physical.table_map).")
      .def("__repr__", [](const WorldMap& map) { return toString(map); });
}

}  // namespace tarvio::map_bindings
