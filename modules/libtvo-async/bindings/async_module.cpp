#include <libtvo/async/AsyncAlgorithm.h>

#include <tarvio/bindings/class.h>
#include <tarvio/bindings/module.h>

using libtvo::async::AsyncAlgorithm;
using tarvio::bindings::class_;

// AsyncAlgorithmInt has no constructor: instances come only from native code
// that returns an AsyncAlgorithm<int>, and the Python object owns it uniquely.
TARVIO_MODULE(async, "Python bindings for libtvo-async", m) {
  class_<AsyncAlgorithm<int>>(m, "AsyncAlgorithmInt")
      .def("advance", &AsyncAlgorithm<int>::advance)
      .def("current", &AsyncAlgorithm<int>::current);
}
