// Test-only module: a scripted odometry source for driving a Localization's tick
// thread from Python without a simulator.

#include "ScriptedOdometry.h"

#include <tarvio/bindings/module.h>

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>

namespace py = pybind11;
using libtvo::localization::testing::ScriptedOdometry;

TARVIO_MODULE(_localization_testing, "Scripted odometry for the localization tests.", m) {
  py::module_::import("tarvio.foundation");
  py::module_::import("tarvio.hal");
  py::class_<ScriptedOdometry, libtvo::odometry::IOdometry, std::shared_ptr<ScriptedOdometry>>(m, "ScriptedOdometry")
      .def(py::init<>())
      .def("set_pose",
           [](ScriptedOdometry& self, float x, float y, float heading) {
             libtvo::foundation::Pose pose;
             pose.position = {x, y, 0.0f};
             pose.heading = heading;
             self.setPose(pose);
           })
      .def("set_throwing", &ScriptedOdometry::setThrowing)
      .def_property_readonly("reads", &ScriptedOdometry::reads)
      .def(
          "await_reads",
          [](ScriptedOdometry& self, std::uint64_t count, double timeoutS) {
            return self.awaitReads(
                count, std::chrono::duration_cast<ScriptedOdometry::Timeout>(std::chrono::duration<double>(timeoutS)));
          },
          py::arg("count"), py::arg("timeout_s") = 10.0, py::call_guard<py::gil_scoped_release>());
}
