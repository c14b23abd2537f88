/*
 * Declares the Python map module and fills it with the exception class, then the value types, then
 * WorldMap.
 */
#include "map_bindings.h"

#include <tarvio/bindings/module.h>

TARVIO_MODULE(map,
              "Canonical tarvio table-map module (libtvo::map). Provides WorldMap, MapSegment, and "
              "sensor-projection queries used by the localization stack and Python TableMap consumers.",
              m) {
  using namespace tarvio::map_bindings;
  init_exception(m);
  init_values(m);
  init_world_map(m);
}
