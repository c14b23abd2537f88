/*
 * Builds the `sim` Python module by registering its data types, the shared map classes, the world
 * and then the `mock` submodule, in that order.
 */
#include "sim_bindings.h"

#include <tarvio/bindings/module.h>

TARVIO_MODULE(sim,
              "libtvo simulation bindings — pure 2D kinematic sim with walls, line sensors, and distance sensors. "
              "See scenes/README.md for the map file format.",
              m) {
  using namespace tarvio::sim_bindings;
  init_types(m);
  init_map_types(m);
  init_world(m);
  init_mock(m);
}
