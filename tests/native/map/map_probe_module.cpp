// A module that knows nothing of the map module's Python classes: it only throws
// the native FtmapParseError, once directly and once from the map library.

#include <libtvo/map/FtmapParseError.h>
#include <libtvo/map/WorldMap.h>

#include <tarvio/bindings/module.h>

#include <string>

TARVIO_MODULE(_tarvio_map_probe, "Throws FtmapParseError from a module other than map", m) {
  m.def("throw_parse_error", [](const std::string& message) { throw libtvo::map::FtmapParseError(message); });
  m.def("parse_ftmap", [](const std::string& content) {
    libtvo::map::WorldMap map;
    map.parseFtmap(content);
    return map.segments().size();
  });
}
