#pragma once

#include <pybind11/pybind11.h>

namespace tarvio::sim_bindings {

// A flag argument taken by its Python truth value.
struct Truth {
  bool value = false;
};

// Creates the `mock` submodule of `sim` and registers its functions.
void init_mock(pybind11::module_& sim);

}  // namespace tarvio::sim_bindings
