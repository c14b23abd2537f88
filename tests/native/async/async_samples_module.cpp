#include <libtvo/async/AsyncAlgorithm.h>

#include <tarvio/bindings/module.h>

#include <stdexcept>

namespace {

using libtvo::async::AsyncAlgorithm;

AsyncAlgorithm<int> countsTo(int last) {
  for (int i = 1; i < last; ++i) {
    co_yield i;
  }
  co_return last;
}

AsyncAlgorithm<int> failsAfter(int steps) {
  for (int i = 1; i <= steps; ++i) {
    co_yield i;
  }
  throw std::runtime_error("sample failure");
}

}  // namespace

TARVIO_MODULE(_tarvio_async_samples, "AsyncAlgorithmInt instances for the tests", m) {
  pybind11::module_::import("importlib").attr("import_module")("tarvio.async");
  m.def("counts_to", &countsTo);
  m.def("fails_after", &failsAfter);
}
