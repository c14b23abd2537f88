#pragma once
// The platform bundle's heartbeat publish hook. The heartbeat daemon calls it by
// this exact C name once per beat while its process owns the heartbeat, so the
// symbol must stay exported from the bundle's shared library.

#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) bool tarvio_platform_heartbeat_publish(std::uint32_t pid);
}
