#pragma once
// Process-wide logging core. Console output is filtered by a global level, by
// per-file levels (matched on the base name of the caller's source path) and by
// per-package levels (matched as a substring of that path, checked after the
// per-file ones). The run log file, opened by init(), has its own level.
//
// Forked processes share the run log: a child keeps writing its lines to the
// parent's file, which is opened for appending. Every line logged in either
// process after a fork reaches the file once and whole, in the parent and in
// a child that ends with _exit alike: from its first fork on, a process writes
// the file one whole line per write(2) instead of through a buffer, and the
// fork flushes the buffer first, so a child inherits nothing to write again.
// A process that never forks keeps the buffered writes.
//
// A sink that cannot write (the run log on a full disk, standard error on a
// closed pipe) never makes a call fail, shutdown() included: the line is
// dropped and the failure told on standard error, once when it starts and again
// only after writes have succeeded in between, never twice within a minute.
// Once there is room again, lines land whole. shutdown() always closes the run
// log, and the next init() opens a new one.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace logging {

enum class Level : std::int32_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, critical = 5, off = 6 };

void init();
void shutdown();
void initialize_timer();

void set_global_level(Level level);
void set_file_level(const std::string& filename, Level level);
void clear_file_level(const std::string& filename);
void clear_filters();
void set_package_level(const std::string& package, Level level);
void clear_package_level(const std::string& package);

void set_file_log_level(Level level);
Level get_file_log_level();

bool is_enabled_for(Level level, const char* source_path);
void log(Level level, const char* source_path, std::string_view message);

// The core's logger. Usable at any time: before init, after shutdown and while
// the process exits.
std::shared_ptr<spdlog::logger> core();

// Path of the open run log file, empty when none is open.
std::string run_log_path();

}  // namespace logging
