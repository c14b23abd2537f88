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

// Counts its live instances, so Python can see when a coroutine frame that holds
// one is destroyed.
int liveFrameGuards = 0;

struct FrameGuard {
  FrameGuard() { ++liveFrameGuards; }
  FrameGuard(const FrameGuard&) { ++liveFrameGuards; }
  FrameGuard(FrameGuard&&) noexcept { ++liveFrameGuards; }
  FrameGuard& operator=(const FrameGuard&) = default;
  FrameGuard& operator=(FrameGuard&&) noexcept = default;
  ~FrameGuard() { --liveFrameGuards; }
};

// The parameter lives in the coroutine's frame from creation until the frame is
// destroyed, whether or not the body ever ran.
AsyncAlgorithm<int> guardedCountsTo(FrameGuard /*guard*/, int last) {
  for (int i = 1; i < last; ++i) {
    co_yield i;
  }
  co_return last;
}

}  // namespace

TARVIO_MODULE(_tarvio_async_samples, "AsyncAlgorithmInt instances for the tests", m) {
  pybind11::module_::import("importlib").attr("import_module")("tarvio.async");
  m.def("counts_to", &countsTo);
  m.def("fails_after", &failsAfter);
  m.def("guarded_counts_to", [](int last) { return guardedCountsTo(FrameGuard{}, last); });
  m.def("live_frame_guards", [] { return liveFrameGuards; });
}
