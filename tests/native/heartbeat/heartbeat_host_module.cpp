// A stand-in host for the heartbeat daemon until the hal module carries it: it
// loads the daemon with its image exactly as hal does and binds the diagnostics.

#include "hal_platform_bindings.h"

#include <tarvio/bindings/module.h>

TARVIO_MODULE(_heartbeat_host, "Heartbeat daemon host for tests", m) { tarvio::hal_bindings::init_heartbeat(m); }
