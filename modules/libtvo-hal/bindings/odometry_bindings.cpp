// The odometry interface as Python sees it. Odometry objects come only from
// platform.Platform.create_odometry and are shared with their native holders.

#include "hal_bindings.h"

#include <libtvo/odometry/IOdometry.h>
#include <tarvio/bindings/class.h>

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace py = pybind11;
using tarvio::bindings::class_;

namespace tarvio::hal_bindings {
namespace {

using libtvo::odometry::DistanceFromOrigin;
using libtvo::odometry::IOdometry;
using libtvo::odometry::OdometrySource;

// Builds the Python repr from the three fields; std::to_string formats floating values with six
// decimals, so a forward of 0.25 shows as forward=0.250000.
std::string distanceRepr(const DistanceFromOrigin& distance) {
  return "DistanceFromOrigin(forward=" + std::to_string(distance.forward) +
         ", lateral=" + std::to_string(distance.lateral) +
         ", straight_line=" + std::to_string(distance.straight_line) + ")";
}

}  // namespace

// Registers the odometry types on the module passed in; none of the classes gets a constructor, so
// Python only receives instances returned by native calls.
void init_odometry(py::module_& m) {
  // Fields are read-only, so a returned distance cannot be changed from Python.
  class_<DistanceFromOrigin>(m, "DistanceFromOrigin")
      .def_readonly("forward", &DistanceFromOrigin::forward)
      .def_readonly("lateral", &DistanceFromOrigin::lateral)
      .def_readonly("straight_line", &DistanceFromOrigin::straight_line)
      .def("__repr__", &distanceRepr);

  // Without export_values the members are reached only through the enum, as
  // OdometrySource.INTERNAL, not as module attributes.
  py::enum_<OdometrySource>(m, "OdometrySource")
      .value("INTERNAL", OdometrySource::INTERNAL)
      .value("CALIBRATION_BOARD", OdometrySource::CALIBRATION_BOARD);

  // The shared_ptr holder lets a Python reference and native holders share one odometry object,
  // which stays alive while any of them holds it; arguments named with py::arg may also be passed
  // by keyword.
  class_<IOdometry, std::shared_ptr<IOdometry>>(m, "IOdometry")
      .def("update", &IOdometry::update, py::arg("dt"))
      .def("get_pose", &IOdometry::getPose)
      .def("get_distance_from_origin", &IOdometry::getDistanceFromOrigin)
      .def("get_heading", &IOdometry::getHeading)
      .def("get_heading_error", &IOdometry::getHeadingError, py::arg("target_heading_rad"))
      .def("get_absolute_heading", &IOdometry::getAbsoluteHeading)
      .def("get_path_length", &IOdometry::getPathLength)
      .def("reset", &IOdometry::reset)
      .def("set_preferred_source", &IOdometry::setPreferredSource, py::arg("source"))
      .def("get_preferred_source", &IOdometry::getPreferredSource)
      .def("get_active_source", &IOdometry::getActiveSource)
      .def("get_pose_from_source", &IOdometry::getPoseFromSource, py::arg("source"))
      .def("is_source_available", &IOdometry::isSourceAvailable, py::arg("source"))
      .def("get_internal_pose", &IOdometry::getInternalPose)
      .def("get_internal_heading", &IOdometry::getInternalHeading)
      .def("get_internal_distance_from_origin", &IOdometry::getInternalDistanceFromOrigin);
}

}  // namespace tarvio::hal_bindings
