#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvio::bindings {

// The text an extension module raises as ImportError when the interpreter is not
// the one it was compiled for, or nothing when `runtime` (as Py_GetVersion()
// reports it) starts with `compiled` ("3.13") and does not continue with a digit.
inline std::optional<std::string> interpreterVersionRefusal(std::string_view compiled, std::string_view runtime) {
  const bool samePrefix = runtime.substr(0, compiled.size()) == compiled;
  const bool continuesWithDigit =
      runtime.size() > compiled.size() && runtime[compiled.size()] >= '0' && runtime[compiled.size()] <= '9';
  if (samePrefix && !continuesWithDigit) {
    return std::nullopt;
  }
  return "Python version mismatch: module was compiled for Python " + std::string(compiled) +
         ", but the interpreter version is incompatible: " + std::string(runtime) + ".";
}

}  // namespace tarvio::bindings
