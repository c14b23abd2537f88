/*
 * Exposes the simulator's plain data types to Python: poses, vectors, sensor mounts, robot
 * geometry, the drivetrain kind and the motor map. Most fields are direct read-write views of the
 * C++ members. The two sensor-mount lists on RobotConfig go through defineMountList instead, so
 * they convert to and from Python lists as a whole. Pose2D keeps theta in radians, and its degree
 * helpers convert with kPi and kDegreesPerHalfTurn.
 */
#include "sim_bindings.h"

#include <libtvo/sim/SimTypes.h>
#include <libtvo/sim/angle.h>
#include <tarvio/bindings/class.h>

#include <pybind11/stl.h>

#include <vector>

namespace py = pybind11;
using tarvio::bindings::class_;
using namespace libtvo::sim;

namespace tarvio::sim_bindings {
namespace {

// A half turn in degrees, used with kPi to convert between degrees and radians.
constexpr float kDegreesPerHalfTurn = 180.0f;

// A list attribute of RobotConfig reads as a new list of copies and is assigned
// from any sequence of mounts.
template <std::vector<SensorMount> RobotConfig::*Member>
void defineMountList(class_<RobotConfig>& cls, const char* name) {
  // The getter returns a copy that converts to a new Python list. Appending to robot.line_sensors
  // therefore leaves the config unchanged, and the list must be assigned as a whole.
  cls.def_property(
      name, [](const RobotConfig& config) { return config.*Member; },
      [](RobotConfig& config, std::vector<SensorMount> mounts) { config.*Member = std::move(mounts); });
}

}  // namespace

void init_types(py::module_& m) {
  class_<Pose2D>(m, "Pose2D")
      .def(py::init<>())
      .def(py::init([](float x, float y, float theta) { return Pose2D{x, y, theta}; }), py::arg("x"), py::arg("y"),
           py::arg("theta") = 0.0f, "Construct a pose. x,y in centimeters, theta in radians.")
      .def_static(
          "from_degrees",
          [](float x, float y, float thetaDeg) { return Pose2D{x, y, thetaDeg * kPi / kDegreesPerHalfTurn}; },
          py::arg("x"), py::arg("y"), py::arg("theta_deg"), "Convenience constructor taking theta in degrees.")
      .def_readwrite("x", &Pose2D::x)
      .def_readwrite("y", &Pose2D::y)
      .def_readwrite("theta", &Pose2D::theta)
      .def_property_readonly("theta_deg", [](const Pose2D& pose) { return pose.theta * kDegreesPerHalfTurn / kPi; })
      .def("__repr__", [](const Pose2D& pose) { return toString(pose); });

  class_<Vec2>(m, "Vec2")
      .def(py::init<>())
      .def(py::init([](float x, float y) { return Vec2{x, y}; }), py::arg("x"), py::arg("y"))
      .def_readwrite("x", &Vec2::x)
      .def_readwrite("y", &Vec2::y);

  class_<SensorMount>(m, "SensorMount")
      .def(py::init<>())
      .def_readwrite("name", &SensorMount::name)
      .def_readwrite("forward_cm", &SensorMount::forward_cm)
      .def_readwrite("strafe_cm", &SensorMount::strafe_cm)
      .def_readwrite("analog_port", &SensorMount::analog_port)
      .def_readwrite("clearance_cm", &SensorMount::clearance_cm);

  // The class is kept in a named variable so the two mount-list properties can be added after the
  // chained field definitions.
  class_<RobotConfig> robot(m, "RobotConfig");
  robot.def(py::init<>())
      .def_readwrite("width_cm", &RobotConfig::width_cm)
      .def_readwrite("length_cm", &RobotConfig::length_cm)
      .def_readwrite("rotation_center_forward_cm", &RobotConfig::rotation_center_forward_cm)
      .def_readwrite("rotation_center_strafe_cm", &RobotConfig::rotation_center_strafe_cm)
      .def_readwrite("drive_type", &RobotConfig::drive_type)
      .def_readwrite("wheel_radius_m", &RobotConfig::wheel_radius_m)
      .def_readwrite("track_width_m", &RobotConfig::track_width_m)
      .def_readwrite("wheelbase_m", &RobotConfig::wheelbase_m);
  defineMountList<&RobotConfig::line_sensors>(robot, "line_sensors");
  defineMountList<&RobotConfig::distance_sensors>(robot, "distance_sensors");

  // Only these two drivetrain kinds are visible to Python.
  py::enum_<DrivetrainKind>(m, "DrivetrainKind")
      .value("DIFFERENTIAL", DrivetrainKind::DIFFERENTIAL)
      .value("MECANUM", DrivetrainKind::MECANUM);

  // The back-EMF scale stays native: every caller works in ticks per 5 ms.
  class_<SimMotorMap>(m, "SimMotorMap")
      .def(py::init<>())
      .def_readwrite("kind", &SimMotorMap::kind)
      .def_readwrite("left_port", &SimMotorMap::left_port)
      .def_readwrite("right_port", &SimMotorMap::right_port)
      .def_readwrite("left_inverted", &SimMotorMap::left_inverted)
      .def_readwrite("right_inverted", &SimMotorMap::right_inverted)
      .def_readwrite("fl_port", &SimMotorMap::fl_port)
      .def_readwrite("fr_port", &SimMotorMap::fr_port)
      .def_readwrite("bl_port", &SimMotorMap::bl_port)
      .def_readwrite("br_port", &SimMotorMap::br_port)
      .def_readwrite("fl_inverted", &SimMotorMap::fl_inverted)
      .def_readwrite("fr_inverted", &SimMotorMap::fr_inverted)
      .def_readwrite("bl_inverted", &SimMotorMap::bl_inverted)
      .def_readwrite("br_inverted", &SimMotorMap::br_inverted)
      .def_readwrite("max_wheel_velocity_rad_s", &SimMotorMap::max_wheel_velocity_rad_s)
      .def_readwrite("motor_time_constant_sec", &SimMotorMap::motor_time_constant_sec)
      .def_readwrite("ticks_to_rad", &SimMotorMap::ticks_to_rad)
      .def_readwrite("viscous_drag_coeff", &SimMotorMap::viscous_drag_coeff)
      .def_readwrite("coulomb_friction_rad_s2", &SimMotorMap::coulomb_friction_rad_s2)
      .def_readwrite("bemf_noise_stddev", &SimMotorMap::bemf_noise_stddev);
}

}  // namespace tarvio::sim_bindings
