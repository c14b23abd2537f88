/*
 * Exposes the native logging library to Python: the Level enum, setup and shutdown, console
 * filters by file and by package, the separate file-sink level, and message calls. Messages take
 * one of two paths. debug, info, warn and error go through logUnfiltered straight to the core
 * spdlog logger with no source location, so the file and package filters cannot match them.
 * _log_filtered receives a source path, asks is_enabled_for with it, and only then hands the
 * message to logging::log, so those filters do apply.
 */
#include "foundation_bindings.h"

#include <mervak/logging.h>

#include <spdlog/logger.h>

#include <string>

namespace py = pybind11;

namespace tarvio::foundation_bindings {
namespace {

// Docstring layout: a leading newline, text at 8 spaces, "Args:" entries at 12,
// their continuations at 16, and a trailing newline plus 4 spaces.
constexpr const char* kInitializeDoc = "Initialize and enable the logging system";
constexpr const char* kShutdownDoc = "Flush and tear down the logger so that no further log calls touch spdlog";
constexpr const char* kTimerDoc = "Initialize the timer for elapsed time logging";

constexpr const char* kSetGlobalLevelDoc = R"(
        Set the global runtime log level. Messages below this level are filtered.

        Args:
            level: The minimum log level to display (e.g., Level.trace, Level.debug, Level.info)
    )";

constexpr const char* kSetFileLevelDoc = R"(
        Set the log level for a specific source file (by basename).

        Args:
            filename: The source file basename (e.g., "fused_odometry")
            level: The minimum log level for this file
    )";

constexpr const char* kClearFileLevelDoc = R"(
        Remove the log level filter for a specific source file.

        Args:
            filename: The source file basename to clear
    )";

constexpr const char* kClearFiltersDoc = R"(
        Clear all file-specific filters and reset global level to INFO.

        Note: this resets the console filters only. The file log level
        (set_file_log_level) is a separate policy and is left untouched.
    )";

constexpr const char* kSetFileLogLevelDoc = R"(
        Set the minimum level captured by this run's log file.

        Independent of the console filters: the file captures everything at or
        above this level regardless of set_global_level / set_file_level /
        set_package_level. Defaults to Level.trace so the file is a complete
        forensic record (incl. per-tick TRACE telemetry) even while the console
        stays at Level.info.

        Args:
            level: The minimum level for the file sink (e.g. Level.trace,
                Level.debug, Level.info)
    )";

constexpr const char* kGetFileLogLevelDoc = "Return the minimum level currently captured by this run's log file.";

constexpr const char* kSetPackageLevelDoc = R"(
        Set the log level for all source files whose path contains the given substring.

        Package filters are checked after file-specific filters (set_file_level).
        A module directory such as "libtvo-motion" or a package path such as
        "libtvo/step/motion" matches every source file of that group.

        Args:
            package: A substring to match against the full source file path
            level: The minimum log level for matching files
    )";

constexpr const char* kClearPackageLevelDoc = R"(
        Remove the log level filter for a package substring.

        Args:
            package: The package substring to clear
    )";

constexpr const char* kLogFilteredDoc = R"(
        Log a message with file-based filtering (internal use).

        Checks is_enabled_for(level, filepath) before logging, supporting both
        per-file filtering (set_file_level) and package filtering (set_package_level).

        Args:
            level: The log level
            filepath: The full source file path (used for filtering and display)
            message: The log message
    )";

// Python's own log calls carry no source path, so only the logger's level and
// its sinks' levels decide; the message is logged as is, never as a format.
void logUnfiltered(spdlog::level::level_enum level, const std::string& message) {
  // An empty source_loc carries no file, line or function, so spdlog pattern fields that print the
  // source come out blank for these calls.
  logging::core()->log(spdlog::source_loc{}, level, spdlog::string_view_t(message));
}

}  // namespace

void init_logger(py::module_& m) {
  using logging::Level;
  // Python members carry the C++ enumerator names, so scripts write Level.warn rather than
  // Level.WARN.
  py::enum_<Level>(m, "Level")
      .value("trace", Level::trace)
      .value("debug", Level::debug)
      .value("info", Level::info)
      .value("warn", Level::warn)
      .value("error", Level::error)
      .value("critical", Level::critical)
      .value("off", Level::off);

  // These forward straight to the logging library; the py::arg names allow keyword calls, e.g.
  // set_file_level(filename="fused_odometry", level=Level.debug).
  m.def("initialize_logging", &logging::init, kInitializeDoc);
  m.def("shutdown_logging", &logging::shutdown, kShutdownDoc);
  m.def("initialize_timer", &logging::initialize_timer, kTimerDoc);
  m.def("set_global_level", &logging::set_global_level, py::arg("level"), kSetGlobalLevelDoc);
  m.def("set_file_level", &logging::set_file_level, py::arg("filename"), py::arg("level"), kSetFileLevelDoc);
  m.def("clear_file_level", &logging::clear_file_level, py::arg("filename"), kClearFileLevelDoc);
  m.def("clear_filters", &logging::clear_filters, kClearFiltersDoc);
  m.def("set_file_log_level", &logging::set_file_log_level, py::arg("level"), kSetFileLogLevelDoc);
  m.def("get_file_log_level", &logging::get_file_log_level, kGetFileLogLevelDoc);
  // Python code that wants set_file_level or set_package_level to govern its messages must call
  // _log_filtered with its own path instead of these four.
  m.def(
      "debug", [](const std::string& message) { logUnfiltered(spdlog::level::debug, message); },
      py::arg("message"), "Log a message with severity level debug");
  m.def(
      "info", [](const std::string& message) { logUnfiltered(spdlog::level::info, message); }, py::arg("message"),
      "Log a message with severity level info");
  m.def(
      "warn", [](const std::string& message) { logUnfiltered(spdlog::level::warn, message); }, py::arg("message"),
      "Log a message with severity level warn");
  // spdlog names its error level err; the Python function keeps the name error to match
  // Level.error.
  m.def(
      "error", [](const std::string& message) { logUnfiltered(spdlog::level::err, message); },
      py::arg("message"), "Log a message with severity level error");
  m.def("set_package_level", &logging::set_package_level, py::arg("package"), py::arg("level"),
        kSetPackageLevelDoc);
  m.def("clear_package_level", &logging::clear_package_level, py::arg("package"), kClearPackageLevelDoc);
  m.def(
      "_log_filtered",
      [](Level level, const std::string& filepath, const std::string& message) {
        // Asking first means a message the filters reject never reaches logging::log; filepath
        // serves both as the filter key and as the shown source. The c_str() pointers stay valid
        // for both calls because filepath lives until the lambda returns.
        if (logging::is_enabled_for(level, filepath.c_str())) {
          logging::log(level, filepath.c_str(), message);
        }
      },
      py::arg("level"), py::arg("filepath"), py::arg("message"), kLogFilteredDoc);
}

}  // namespace tarvio::foundation_bindings
