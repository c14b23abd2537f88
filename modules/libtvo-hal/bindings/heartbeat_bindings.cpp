// Starts the heartbeat daemon when the module's image is loaded, before the
// module's initialization runs, and binds its diagnostics.

#include "hal_bindings.h"

#include <libtvo/foundation/log.h>
#include <libtvo/hal/heartbeat/heartbeat.h>
#include <libtvo/threading/ThreadManager.h>
#include <tarvio/bindings/class.h>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>

namespace py = pybind11;
using tarvio::bindings::class_;

namespace tarvio::hal_bindings {
namespace {

using libtvo::hal::heartbeat::HeartbeatStats;

// Passed as the source of this file's log calls, so the file and package filters match on this
// path.
constexpr const char* kLogSource = "modules/libtvo-hal/bindings/heartbeat";

// Lists the thirteen keys that heartbeat_diagnostics fills; a key added to one needs adding to the
// other.
constexpr const char* kDiagnosticsDoc =
    "\n"
    "Return a snapshot of the native heartbeat daemon's state as a dict with these keys:\n"
    "\n"
    "  sent             — total number of heartbeats successfully published\n"
    "  failed           — total publishes that threw / returned false\n"
    "  publish_slow_count — publishes slower than 20 ms\n"
    "  interval_miss_count — beat intervals larger than 150 ms\n"
    "  last_interval_us — wall-clock gap between the two most recent beats\n"
    "  last_beat_us     — steady_clock timestamp (microseconds) of the most\n"
    "                     recent beat — useful to detect a frozen daemon\n"
    "  last_publish_us  — time spent inside sendHeartbeat() for the last beat\n"
    "  max_publish_us   — max observed sendHeartbeat() time\n"
    "  last_schedule_slip_us — how far behind cadence the loop was on the last slip\n"
    "  max_schedule_slip_us  — max observed cadence slip\n"
    "  is_owner         — True only in the elected sender process\n"
    "  owner_pid        — PID of the sender process in this process, else 0\n"
    "  daemon_started   — True once the daemon has entered its loop. False\n"
    "                     means the static initializer did not fire (most\n"
    "                     likely: tarvio.hal was not imported).\n"
    "\n"
    "For a live robot: call this once at startup, run a motion, call again,\n"
    "and verify ``sent`` grew by roughly (elapsed_s * 10) and that\n"
    "``last_interval_us`` is in the 95_000..150_000 µs window.\n";

// A compact native record of the daemon's main counters; registered for
// completeness, nothing hands one to Python.
struct HeartbeatDiagTuple {
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::int64_t last_interval_us = 0;
  std::int64_t last_beat_us = 0;
  bool is_owner = false;
};

// Each counter is read by its own atomic load, so an update landing between two loads can leave
// the dict mixing values from different beats; each call builds a fresh dict.
py::dict heartbeat_diagnostics() {
  const HeartbeatStats& stats = libtvo::hal::heartbeat::heartbeat_stats();
  py::dict snapshot;
  snapshot["sent"] = stats.sent.load();
  snapshot["failed"] = stats.failed.load();
  snapshot["publish_slow_count"] = stats.publish_slow_count.load();
  snapshot["interval_miss_count"] = stats.interval_miss_count.load();
  snapshot["last_interval_us"] = stats.last_interval_us.load();
  snapshot["last_beat_us"] = stats.last_beat_us.load();
  snapshot["last_publish_us"] = stats.last_publish_us.load();
  snapshot["max_publish_us"] = stats.max_publish_us.load();
  snapshot["last_schedule_slip_us"] = stats.last_schedule_slip_us.load();
  snapshot["max_schedule_slip_us"] = stats.max_schedule_slip_us.load();
  snapshot["daemon_started"] = stats.daemon_started.load();
  snapshot["is_owner"] = stats.is_owner.load();
  snapshot["owner_pid"] = stats.owner_pid.load();
  return snapshot;
}

// Runs while the image loads, so the daemon beats even when the module's
// initialization later fails.
bool heartbeat_static_init() {
  // add_persistent_daemon receives the name "heartbeat" and the daemon's entry function; running
  // that function is left to the ThreadManager.
  try {
    libtvo::threading::ThreadManager::instance().add_persistent_daemon(
        "heartbeat", libtvo::hal::heartbeat::heartbeat_daemon_main);
    // true records only that the registration returned; whether the loop actually began shows in
    // the daemon_started diagnostic.
    return true;
  } catch (const std::exception& failure) {
    // Throwing here would abort the process while it loads the module.
    libtvo::log::error(kLogSource, "Heartbeat daemon could not start: {}", failure.what());
    // The failure is only logged: the module still imports and init_heartbeat still registers its
    // bindings.
    return false;
  }
}

// Initialized dynamically when the image loads; its order relative to other files' load-time
// initializers, such as hal_module's motor safety stop, is unspecified.
[[maybe_unused]] const bool heartbeatStarted = heartbeat_static_init();

}  // namespace

// Only registers a type and a function; the daemon was started at load, so calling this starts
// nothing.
void init_heartbeat(py::module_& m) {
  // The leading underscore marks the class as internal by Python convention.
  class_<HeartbeatDiagTuple>(m, "_HeartbeatDiagTuple");
  m.def("heartbeat_diagnostics", &heartbeat_diagnostics, kDiagnosticsDoc);
}

}  // namespace tarvio::hal_bindings
