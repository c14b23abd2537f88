#pragma once
// Text arguments that convert from str only.
//
// pybind11 converts bytes and bytearray to std::string as well. Where a binding
// keeps the text (a field, a file, an error message that quotes it), bytes that
// are not UTF-8 would be stored but could never be read back as str: such
// parameters are bound as Text, shown as `str` in signatures.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace tarvio::bindings {

struct Text {
  std::string value;
};

}  // namespace tarvio::bindings

namespace pybind11::detail {

template <>
class type_caster<tarvio::bindings::Text> {
 public:
  PYBIND11_TYPE_CASTER(tarvio::bindings::Text, const_name("str"));

  bool load(handle source, bool /*convert*/) {
    if (!source || !PyUnicode_Check(source.ptr())) {
      return false;
    }
    Py_ssize_t size = 0;
    const char* const data = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
    if (data == nullptr) {  // lone surrogates: not encodable
      PyErr_Clear();
      return false;
    }
    value.value.assign(data, static_cast<std::size_t>(size));
    return true;
  }

  static handle cast(const tarvio::bindings::Text& text, return_value_policy policy, handle parent) {
    return make_caster<std::string>::cast(text.value, policy, parent);
  }
};

}  // namespace pybind11::detail
