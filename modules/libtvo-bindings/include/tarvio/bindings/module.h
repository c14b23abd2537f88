#pragma once
// Entry point of a tarvio extension module:
//
//   TARVIO_MODULE(foundation, "Python bindings for libtvo-foundation", m) { ...register... }
//
// The module refuses any interpreter but the one it was compiled for, and an
// exception escaping registration fails the import with ImportError: a Python
// error as "initialization failed" chained to it, any other exception with its
// own message.

#include <tarvio/bindings/version_gate.h>

#include <pybind11/pybind11.h>

#define TARVIO_MODULE(name, doc, variable)                                                                   \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(tarvio_module_def_, name);                          \
  static void PYBIND11_CONCAT(tarvio_init_, name)(::pybind11::module_&);                                   \
  extern "C" PYBIND11_EXPORT PyObject* PYBIND11_CONCAT(PyInit_, name)() {                                    \
    const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);      \
    if (const auto refusal = ::tarvio::bindings::interpreterVersionRefusal(compiled, Py_GetVersion())) {     \
      PyErr_SetString(PyExc_ImportError, refusal->c_str());                                                  \
      return nullptr;                                                                                        \
    }                                                                                                        \
    PYBIND11_ENSURE_INTERNALS_READY                                                                          \
    auto module = ::pybind11::module_::create_extension_module(PYBIND11_TOSTRING(name), doc,                 \
                                                               &PYBIND11_CONCAT(tarvio_module_def_, name));  \
    try {                                                                                                    \
      PYBIND11_CONCAT(tarvio_init_, name)(module);                                                           \
      return module.ptr();                                                                                   \
    }                                                                                                        \
    PYBIND11_CATCH_INIT_EXCEPTIONS                                                                           \
  }                                                                                                          \
  void PYBIND11_CONCAT(tarvio_init_, name)(::pybind11::module_ & (variable))
