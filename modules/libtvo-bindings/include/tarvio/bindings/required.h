#pragma once
// Value arguments that must not be None.
//
// pybind11 treats None passed for a reference parameter as an overload mismatch and
// raises TypeError. Our modules report it as the failed reference cast it is, a
// RuntimeError: such parameters are bound as pointers and unwrapped here.

#include <pybind11/pybind11.h>

#include <string>

namespace tarvio::bindings {

template <class T>
T& required(T* value) {
  if (value == nullptr) {
    throw pybind11::cast_error("Unable to cast None to a C++ reference of type " + pybind11::type_id<T>());
  }
  return *value;
}

}  // namespace tarvio::bindings
