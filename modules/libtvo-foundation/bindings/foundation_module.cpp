/*
 * Defines the foundation Python module; its initialization runs each registration function once,
 * in the order listed, on the same module object.
 */
#include "foundation_bindings.h"

#include <tarvio/bindings/module.h>

TARVIO_MODULE(foundation, "Python bindings for libtvo-foundation", m) {
  using namespace tarvio::foundation_bindings;
  init_pid(m);
  init_logger(m);
  init_motor(m);
  init_types(m);
  init_speed_mode(m);
  init_transport(m);
}
