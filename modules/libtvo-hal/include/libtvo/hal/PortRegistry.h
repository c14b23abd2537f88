#pragma once
// Process-wide claim of hardware ports, one registry per device kind. A second
// device on a claimed port is reported, not refused; destroying either device
// releases the port.

#include <mutex>
#include <set>

namespace libtvo::hal {

inline constexpr const char* kPortOutOfRangeMessage = "Port number out of range";

// Throws std::out_of_range when `port`, read as unsigned (so negatives fail),
// lies above `highest`.
void requirePortInRange(int port, unsigned highest);

// Every live registry's lock is held across fork() by the forking thread
// (fork handlers, in the order the registries were built), so a forked child
// never inherits a registry locked by a parent's thread that it lacks.
class PortRegistry {
 public:
  PortRegistry();
  ~PortRegistry();
  PortRegistry(const PortRegistry&) = delete;
  PortRegistry& operator=(const PortRegistry&) = delete;

  // Returns whether the port was free.
  bool insert(int port);
  // Absent ports are ignored.
  void erase(int port);
  bool contains(int port) const;

 private:
  static void lockAllForFork();
  static void unlockAllAfterFork();

  mutable std::mutex mutex_;
  std::set<int> ports_;
};

}  // namespace libtvo::hal
