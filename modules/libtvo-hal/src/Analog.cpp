/*
 * Implements the analog sensor against the process-wide mock platform. Construction range-checks
 * the port, registers it and then initialises the platform, and each read passes the port to the
 * platform's analog getter as a byte.
 */
#include <libtvo/hal/analog/AnalogSensor.h>

#include <libtvo/foundation/log.h>
#include <platform/mock/core/MockPlatform.h>

#include <cstdint>

namespace libtvo::hal::analog {
namespace {

constexpr const char* kLogSource = "modules/libtvo-hal/src/Analog";

platform::mock::core::MockPlatform& platformInstance() { return platform::mock::core::MockPlatform::instance(); }

}  // namespace

PortRegistry AnalogSensor::registry_;

AnalogSensor::AnalogSensor(int port) : port_(port) {
  // Runs before registration, so an out-of-range port throws without claiming anything; a negative
  // port turns into a large unsigned value and throws too.
  requirePortInRange(port, kHighestPort);
  registerAnalogPort(port);
  platformInstance().init();
}

AnalogSensor::~AnalogSensor() { unregisterAnalogPort(port_); }

int AnalogSensor::read() const { return platformInstance().getAnalog(static_cast<std::uint8_t>(port_)); }

void AnalogSensor::registerAnalogPort(int port) {
  // A second sensor on a claimed port is still built; only a warning is logged.
  if (!registry_.insert(port)) {
    libtvo::log::warn(kLogSource, "Analog port {} is already in use!", port);
  }
}

void AnalogSensor::unregisterAnalogPort(int port) { registry_.erase(port); }

}  // namespace libtvo::hal::analog
