#include <platform/mock/core/heartbeat_publish.h>

// The mock bundle has no watchdog to feed: every beat counts as published.
extern "C" bool tarvio_platform_heartbeat_publish(std::uint32_t /*pid*/) { return true; }
