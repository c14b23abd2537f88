#include <libtvo/async/AsyncAlgorithm.h>

#include <tarvio/bindings/module.h>

using libtvo::async::AsyncAlgorithm;

// AsyncAlgorithmInt has no constructor: instances come only from native code
// that returns an AsyncAlgorithm<int>, and the Python object owns it uniquely.
TARVIO_MODULE(async, "Python bindings for libtvo-async", m) {
  pybind11::class_<AsyncAlgorithm<int>>(m, "AsyncAlgorithmInt")
      .def("advance", &AsyncAlgorithm<int>::advance)
      .def("current", &AsyncAlgorithm<int>::current);
}
