#include "map_bindings.h"

#include <libtvo/map/FtmapParseError.h>
#include <libtvo/map/printed.h>
#include <tarvio/bindings/class.h>

#include <cstddef>
#include <exception>
#include <string>

namespace py = pybind11;
using tarvio::bindings::class_;
using namespace libtvo::map;

namespace tarvio::map_bindings {
namespace {

constexpr const char* kPointIndexOutOfRange = "Point2D index out of range";

// SensorOffset and WheelOffset share their constructors and fields.
template <class Offset>
class_<Offset> defineOffset(py::module_& m, const char* name, const char* doc) {
  class_<Offset> cls(m, name, doc);
  cls.def(py::init<>())
      .def(py::init([](float forward, float strafe) { return Offset{forward, strafe}; }), py::arg("forward_cm"),
           py::arg("strafe_cm"))
      .def_readwrite("forward_cm", &Offset::forward_cm)
      .def_readwrite("strafe_cm", &Offset::strafe_cm);
  return cls;
}

}  // namespace

void init_exception(py::module_& m) {
  // Created once per process and never destroyed: the translator below may run
  // for any module's call until the interpreter is gone.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::exception<FtmapParseError>> storage;
  storage.call_once_and_store_result(
      [&m]() { return py::exception<FtmapParseError>(m, "FtmapParseError", PyExc_Exception); });

  // Registered with the process-wide translators: a FtmapParseError leaving any
  // module's bound call becomes this one class. The message may quote bytes of a
  // user's file or path that are not UTF-8; they are shown escaped instead of
  // turning the error into a UnicodeDecodeError.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const FtmapParseError& parseError) {
      const std::string message = parseError.what();
      const py::object text = py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
      if (text) {  // otherwise the decoder's MemoryError stands
        PyErr_SetObject(storage.get_stored().ptr(), text.ptr());
      }
    }
  });
}

void init_values(py::module_& m) {
  defineOffset<SensorOffset>(m, "SensorOffset",
                             "Sensor mount offset from the robot geometric center. forward_cm is along the robot "
                             "heading, strafe_cm is 90\u00b0 CCW (positive = robot's left).")
      .def("__repr__", [](const SensorOffset& offset) { return toString(offset); });

  defineOffset<WheelOffset>(m, "WheelOffset",
                            "Wheel mount offset from the robot geometric center. Same axes as SensorOffset.");

  class_<Point2D>(m, "Point2D", "Point in field coordinates (cm, origin = bottom-left, +X right, +Y up).")
      .def(py::init<>())
      .def(py::init([](float x, float y) { return Point2D{x, y}; }), py::arg("x_cm"), py::arg("y_cm"))
      .def_readwrite("x_cm", &Point2D::x_cm)
      .def_readwrite("y_cm", &Point2D::y_cm)
      // The pair is taken when the iterator is created.
      .def("__iter__", [](const Point2D& p) { return py::iter(py::make_tuple(p.x_cm, p.y_cm)); })
      .def("__getitem__",
           [](const Point2D& p, std::size_t index) {
             if (index > 1) {
               throw py::index_error(kPointIndexOutOfRange);
             }
             return index == 0 ? p.x_cm : p.y_cm;
           })
      .def("__repr__", [](const Point2D& point) { return toString(point); });

  class_<MapSegment> segment(m, "MapSegment");
  py::enum_<MapSegment::Kind>(segment, "Kind").value("LINE", MapSegment::Kind::LINE).value("WALL", MapSegment::Kind::WALL);
  segment.def(py::init<>())
      .def_readwrite("kind", &MapSegment::kind)
      .def_readwrite("start_x", &MapSegment::start_x)
      .def_readwrite("start_y", &MapSegment::start_y)
      .def_readwrite("end_x", &MapSegment::end_x)
      .def_readwrite("end_y", &MapSegment::end_y)
      .def_readwrite("width_cm", &MapSegment::width_cm)
      .def_property_readonly("length", &MapSegment::length);
}

}  // namespace tarvio::map_bindings
