/*
 * Exposes the simulator world to Python and makes this module share the map classes of tarvio.map
 * rather than register its own. init_map_types imports that module when it runs and copies its
 * WorldMap, MapSegment and FtmapParseError attributes here. A WorldMap handed to set_map is
 * therefore the same Python type either way. init_world binds each SimWorld member under a
 * snake_case name. Two members are wrapped: read_analog turns the optional reading into an int or
 * None, and trace returns a list copy of the poses so far.
 */
#include "sim_bindings.h"

#include <libtvo/map/WorldMap.h>
#include <libtvo/sim/SimWorld.h>
#include <tarvio/bindings/class.h>

#include <pybind11/stl.h>

#include <string>
#include <vector>

namespace py = pybind11;
using tarvio::bindings::class_;
using libtvo::map::WorldMap;
using namespace libtvo::sim;

namespace tarvio::sim_bindings {
namespace {

constexpr const char* kMapModule = "tarvio.map";
// Docstring of the read-only current_layer property.
constexpr const char* kCurrentLayerDoc =
    "Index of the table plane the robot is currently on (0 = ground). Switches when the robot crosses a v2 map "
    "transition (ramp).";

}  // namespace

void init_map_types(py::module_& m) {
  const py::module_ map = py::module_::import(kMapModule);
  // The attributes refer to the same type objects, so isinstance checks and exceptions match in
  // both modules.
  for (const char* name : {"WorldMap", "MapSegment", "FtmapParseError"}) {
    m.attr(name) = map.attr(name);
  }
}

void init_world(py::module_& m) {
  // The map property uses reference_internal, so the Python map view keeps its world alive.
  class_<SimWorld>(m, "SimWorld")
      .def(py::init<>())
      .def("configure", &SimWorld::configure, py::arg("robot"), py::arg("motors"))
      .def(
          "set_map", [](SimWorld& world, const WorldMap& map) { world.setMap(map); }, py::arg("map"))
      .def_property_readonly("map", &SimWorld::map, py::return_value_policy::reference_internal)
      .def("set_pose", &SimWorld::setPose, py::arg("pose"))
      .def_property_readonly("pose", &SimWorld::pose)
      .def_property_readonly("current_layer", &SimWorld::currentLayer, kCurrentLayerDoc)
      .def("set_current_layer", &SimWorld::setCurrentLayer, py::arg("idx"))
      .def_property_readonly("yaw_rate_rad_s", &SimWorld::yawRateRadS)
      .def("set_motor_command", &SimWorld::setMotorCommand, py::arg("port"), py::arg("signed_percent"))
      .def("tick", &SimWorld::tick, py::arg("dt_seconds"))
      .def("attach_line_sensor", &SimWorld::attachLineSensor, py::arg("analog_port"), py::arg("forward_cm"),
           py::arg("strafe_cm"), py::arg("name") = std::string())
      .def("attach_distance_sensor", &SimWorld::attachDistanceSensor, py::arg("analog_port"), py::arg("forward_cm"),
           py::arg("strafe_cm"), py::arg("mount_angle_rad") = 0.0f, py::arg("max_range_cm") = 100.0f,
           py::arg("name") = std::string())
      .def("detach_sensor", &SimWorld::detachSensor, py::arg("analog_port"))
      .def(
          "read_analog",
          [](const SimWorld& world, std::uint8_t port) -> py::object {
            // A port with no attached sensor reads as None, so Python can tell it apart from a
            // reading of 0.
            const auto value = world.readAnalog(port);
            return value ? py::object(py::int_(*value)) : py::object(py::none());
          },
          py::arg("analog_port"))
      .def("sensor_world_position", &SimWorld::sensorWorldPosition, py::arg("mount"))
      .def("is_sensor_on_black_line", &SimWorld::isSensorOnBlackLine, py::arg("mount"))
      .def_property_readonly("wheel_omega_left", &SimWorld::wheelOmegaLeft)
      .def_property_readonly("wheel_omega_right", &SimWorld::wheelOmegaRight)
      .def_property_readonly("trace", [](const SimWorld& world) { return std::vector<Pose2D>(world.trace()); })
      .def("clear_trace", &SimWorld::clearTrace);
}

}  // namespace tarvio::sim_bindings
