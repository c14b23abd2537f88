#include <libtvo/hal/digital/ButtonGroup.h>
#include <libtvo/hal/digital/DigitalSensor.h>

#include <libtvo/foundation/log.h>
#include <platform/mock/core/MockPlatform.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace libtvo::hal::digital {
namespace {

constexpr const char* kLogSource = "modules/libtvo-hal/src/Digital";
constexpr const char* kEmptyGroupMessage = "ButtonGroup requires at least one port";

// Checked before the base sensor is built, so an empty list claims nothing.
int firstPort(const std::vector<int>& ports) {
  if (ports.empty()) {
    throw std::invalid_argument(kEmptyGroupMessage);
  }
  return ports.front();
}

}  // namespace

PortRegistry DigitalSensor::registry_;

DigitalSensor::DigitalSensor(int port) : port_(port) {
  requirePortInRange(port, kHighestPort);
  registerDigitalPort(port);
  platform::mock::core::MockPlatform::instance().init();
}

DigitalSensor::~DigitalSensor() { unregisterDigitalPort(port_); }

bool DigitalSensor::read() const {
  return platform::mock::core::MockPlatform::instance().getDigital(static_cast<std::uint8_t>(port_));
}

void DigitalSensor::registerDigitalPort(int port) {
  if (!registry_.insert(port)) {
    libtvo::log::warn(kLogSource, "Digital port {} is already in use!", port);
  }
}

void DigitalSensor::unregisterDigitalPort(int port) { registry_.erase(port); }

// A sensor that fails to build unwinds the ones built before it (the members,
// then the base), which releases their ports.
ButtonGroup::ButtonGroup(std::vector<int> ports) : DigitalSensor(firstPort(ports)), ports_(std::move(ports)) {
  others_.reserve(ports_.size() - 1);
  for (std::size_t i = 1; i < ports_.size(); ++i) {
    others_.push_back(std::make_unique<DigitalSensor>(ports_[i]));
  }
}

ButtonGroup::~ButtonGroup() {
  while (!others_.empty()) {
    others_.pop_back();
  }
}

bool ButtonGroup::read() const {
  if (DigitalSensor::read()) {
    return true;
  }
  for (const auto& sensor : others_) {
    if (sensor->read()) {
      return true;
    }
  }
  return false;
}

}  // namespace libtvo::hal::digital
