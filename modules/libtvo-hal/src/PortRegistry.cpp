#include <libtvo/hal/PortRegistry.h>

#include <stdexcept>

namespace libtvo::hal {

void requirePortInRange(int port, unsigned highest) {
  if (static_cast<unsigned>(port) > highest) {
    throw std::out_of_range(kPortOutOfRangeMessage);
  }
}

bool PortRegistry::insert(int port) {
  std::lock_guard lock(mutex_);
  return ports_.insert(port).second;
}

void PortRegistry::erase(int port) {
  std::lock_guard lock(mutex_);
  ports_.erase(port);
}

bool PortRegistry::contains(int port) const {
  std::lock_guard lock(mutex_);
  return ports_.contains(port);
}

}  // namespace libtvo::hal
