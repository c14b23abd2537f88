#pragma once
// Native logging helper. Every source file that logs keeps its source path in one
// named constant and calls these functions with it. The level is asked first, so
// a disabled call neither formats nor allocates. The format string is checked at
// compile time: text that comes from outside is always passed as an argument.

#include <mervak/logging.h>

#include <fmt/format.h>

#include <utility>

namespace libtvo::log {

template <class... Args>
void write(logging::Level level, const char* source, fmt::format_string<Args...> format,
           Args&&... args) {
  if (!logging::is_enabled_for(level, source)) {
    return;
  }
  logging::log(level, source, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void debug(const char* source, fmt::format_string<Args...> format, Args&&... args) {
  write(logging::Level::debug, source, format, std::forward<Args>(args)...);
}

template <class... Args>
void info(const char* source, fmt::format_string<Args...> format, Args&&... args) {
  write(logging::Level::info, source, format, std::forward<Args>(args)...);
}

template <class... Args>
void warn(const char* source, fmt::format_string<Args...> format, Args&&... args) {
  write(logging::Level::warn, source, format, std::forward<Args>(args)...);
}

template <class... Args>
void error(const char* source, fmt::format_string<Args...> format, Args&&... args) {
  write(logging::Level::error, source, format, std::forward<Args>(args)...);
}

}  // namespace libtvo::log
