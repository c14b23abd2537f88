#include "hal_bindings.h"

#include <libtvo/hal/motor/MotorSafetyStop.h>

#include <libtvo/foundation/log.h>
#include <tarvio/bindings/module.h>

#include <exception>

namespace py = pybind11;

namespace {

constexpr const char* kLogSource = "modules/libtvo-hal/bindings/hal_module";

// Runs while the module's image loads, before its initialization function, so
// the motors are guarded from the moment this module's motor code exists.
const bool kMotorSafetyStopInstalled = [] {
  try {
    libtvo::hal::motor::installMotorSafetyStop();
    return true;
  } catch (const std::exception& error) {
    libtvo::log::error(kLogSource, "motor safety stop not installed: {}", error.what());
    return false;
  }
}();

}  // namespace

TARVIO_MODULE(hal, "Python bindings for libtvo-hal", m) {
  using namespace tarvio::hal_bindings;
  // Motor's default calibration is a foundation object made during registration.
  py::module_::import("tarvio.foundation");
  init_imu(m);
  init_analog(m);
  init_digital(m);
  init_motor(m);
  init_servo(m);
  init_odometry(m);
  init_platform(m);
  init_heartbeat(m);
}
