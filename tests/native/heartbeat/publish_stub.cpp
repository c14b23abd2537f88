#include <cstdint>

// Stands in for the mock bundle's publish hook while no bundle is built.
extern "C" __attribute__((visibility("default"))) bool tarvio_platform_heartbeat_publish(std::uint32_t) {
  return true;
}
