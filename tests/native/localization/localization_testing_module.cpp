// Test-only module: odometry sources for driving a Localization's tick thread
// from Python: a scripted one (no simulator) and a read-counting wrapper around
// the platform's odometry.

#include "CountingOdometry.h"
#include "ScriptedOdometry.h"

#include <tarvio/bindings/module.h>

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>

namespace py = pybind11;
using libtvo::localization::testing::CountingOdometry;
using libtvo::localization::testing::ScriptedOdometry;

namespace {

// Builds the pose that the bindings take as three floats; z is set to 0, so scripted poses stay in
// the table plane.
libtvo::foundation::Pose poseOf(float x, float y, float heading) {
  libtvo::foundation::Pose pose;
  pose.position = {x, y, 0.0f};
  pose.heading = heading;
  return pose;
}

// Converts the Python timeout in seconds to the odometry's own Timeout type, so one binding serves
// both classes; duration_cast truncates toward zero when Timeout counts in coarser units than the
// fraction given.
template <class Odometry>
bool awaitReads(Odometry& odometry, std::uint64_t count, double timeoutS) {
  return odometry.awaitReads(count, std::chrono::duration_cast<typename Odometry::Timeout>(
                                        std::chrono::duration<double>(timeoutS)));
}

}  // namespace

TARVIO_MODULE(_localization_testing, "Scripted odometry for the localization tests.", m) {
  // pybind11 fails at class registration if a listed base type is unknown; importing these modules
  // first lets the types they register, which the classes below refer to, resolve.
  py::module_::import("tarvio.foundation");
  py::module_::import("tarvio.hal");
  // A shared_ptr holder lets Python and C++ share one instance, so the test keeps its handle while
  // the odometry is in use elsewhere.
  py::class_<ScriptedOdometry, libtvo::odometry::IOdometry, std::shared_ptr<ScriptedOdometry>>(m, "ScriptedOdometry")
      .def(py::init<>())
      .def("set_pose",
           [](ScriptedOdometry& self, float x, float y, float heading) { self.setPose(poseOf(x, y, heading)); })
      .def("set_throwing", &ScriptedOdometry::setThrowing)
      // Stepped, each tick waits until the test serves it a pose; the thread that
      // switches stepping on reads freely. serve returns once that tick has finished.
      .def("set_stepped", &ScriptedOdometry::setStepped, py::arg("stepped"))
      .def(
          "serve",
          [](ScriptedOdometry& self, float x, float y, float heading) {
            // Runs with the GIL released so the tick thread is not held up; awaitReader is skipped
            // when serve returns false, and the result is true only if both succeed.
            return self.serve(poseOf(x, y, heading)) && self.awaitReader();
          },
          py::call_guard<py::gil_scoped_release>())
      .def_property_readonly("reads", &ScriptedOdometry::reads)
      .def("await_reads", &awaitReads<ScriptedOdometry>, py::arg("count"), py::arg("timeout_s") = 10.0,
           py::call_guard<py::gil_scoped_release>())
      .def(
          "await_read_count",
          [](ScriptedOdometry& self, std::uint64_t total) { return self.awaitReadCount(total); },
          py::arg("total"), py::call_guard<py::gil_scoped_release>());

  // none(false) makes pybind11 reject None for inner, so the wrapper is never built around a null
  // odometry; step, like the awaits, runs with the GIL released.
  py::class_<CountingOdometry, libtvo::odometry::IOdometry, std::shared_ptr<CountingOdometry>>(m, "CountingOdometry")
      .def(py::init<std::shared_ptr<libtvo::odometry::IOdometry>>(), py::arg("inner").none(false))
      .def_property_readonly("reads", &CountingOdometry::reads)
      .def("await_reads", &awaitReads<CountingOdometry>, py::arg("count"), py::arg("timeout_s") = 10.0,
           py::call_guard<py::gil_scoped_release>())
      .def("set_gated", &CountingOdometry::setGated, py::arg("gated"))
      .def(
          "step", [](CountingOdometry& self) { return self.step(); }, py::call_guard<py::gil_scoped_release>());
}
