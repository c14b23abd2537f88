// A module whose registration fails the way a real module's could: through a
// Python error, or through a native exception, chosen by an environment variable.
#include <tarvio/bindings/module.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

TARVIO_MODULE(_tarvio_failing_init, "fails on purpose", m) {
  const char* mode = std::getenv("TARVIO_FAILING_INIT_MODE");
  if (mode && std::string_view(mode) == "native") {
    throw std::runtime_error("native registration failure");
  }
  pybind11::module_::import("tarvio_module_that_does_not_exist");
  m.attr("unreachable") = true;
}
