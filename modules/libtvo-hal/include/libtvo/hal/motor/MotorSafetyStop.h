#pragma once
// Turns the motors on ports 0 to 3 off once when the process is interrupted,
// terminated or exits. Each module that carries motor code links its own copy
// (a module-local static library) and installs it while it loads: its own
// signal handlers, watcher thread, exit hooks and once-flag.

namespace libtvo::hal::motor {

// Installs the safety stop of the calling module; later calls do nothing.
void installMotorSafetyStop();

// What the exit hook runs: stops and joins the watcher, turns the motors off if
// this module has not yet done so, and gives SIGINT and SIGTERM back their
// default action (when this module's handler is still the installed one), so
// that a later signal still ends the process. Later calls do nothing.
void shutdownMotorSafetyStop();

}  // namespace libtvo::hal::motor
