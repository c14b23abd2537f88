/*
 * Drives one mock-platform servo slot per object. The constructor checks the port and records it
 * in a registry that all Servo objects share. setPosition stores the position and sends it to the
 * platform slot in enabled mode, while enable and disable resend the stored position with a
 * different mode. fullyDisableAll works on the platform's slots directly, whether or not any Servo
 * holds them.
 */
#include <libtvo/hal/servo/Servo.h>

#include "saturating_cast.h"

#include <libtvo/foundation/log.h>
#include <platform/mock/core/MockPlatform.h>

namespace libtvo::hal::servo {
namespace {

constexpr const char* kLogSource = "modules/libtvo-hal/src/Servo";
constexpr std::uint8_t kPlatformServoSlots = 4;

using platform::mock::core::MockPlatform;
using platform::mock::core::ServoMode;

}  // namespace

// Shared by every Servo object; a second claim of a port only logs a warning, and construction
// still goes ahead.
PortRegistry Servo::registry_;

Servo::Servo(int port) : port_(port) {
  // The range check runs before the port is recorded in the registry.
  requirePortInRange(port, kHighestPort);
  registerServoPort(port);
  MockPlatform::instance().init();
}

// The platform's servo slot keeps its last command.
Servo::~Servo() { unregisterServoPort(port_); }

// Truncates toward zero with saturation, and the two unsigned casts then reduce the int modulo
// 65536: 90.7 becomes 90.
std::uint16_t Servo::commandValue(float position) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(detail::truncateToInt(position)));
}

void Servo::setPosition(float position) {
  position_ = position;
  MockPlatform::instance().setServo(static_cast<std::uint8_t>(port_), ServoMode::ENABLED, commandValue(position));
}

void Servo::enable() const {
  MockPlatform::instance().setServo(static_cast<std::uint8_t>(port_), ServoMode::ENABLED, commandValue(position_));
}

void Servo::disable() const {
  MockPlatform::instance().setServo(static_cast<std::uint8_t>(port_), ServoMode::DISABLED, commandValue(position_));
}

void Servo::setSmoothPosition(float target, float /*speed*/, int /*easing*/) { setPosition(target); }

void Servo::fullyDisableAll() {
  auto& platform = MockPlatform::instance();
  // Covers platform slots 0 to 3 and sends command value 0 to each.
  for (std::uint8_t port = 0; port < kPlatformServoSlots; ++port) {
    platform.setServo(port, ServoMode::FULLY_DISABLED, 0);
  }
}

void Servo::registerServoPort(int port) {
  if (!registry_.insert(port)) {
    libtvo::log::warn(kLogSource, "Servo port {} is already in use!", port);
  }
}

void Servo::unregisterServoPort(int port) { registry_.erase(port); }

}  // namespace libtvo::hal::servo
