#pragma once
// A map segment from its kind, end points and width, for the map's native tests.

#include <libtvo/map/MapTypes.h>

namespace tarvio_test {

inline libtvo::map::MapSegment segment(libtvo::map::MapSegment::Kind kind, float x0, float y0, float x1, float y1,
                                       float width) {
  libtvo::map::MapSegment s;
  s.kind = kind;
  s.start_x = x0;
  s.start_y = y0;
  s.end_x = x1;
  s.end_y = y1;
  s.width_cm = width;
  return s;
}

}  // namespace tarvio_test
