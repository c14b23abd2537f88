#pragma once
// Printed forms of the map types, as Python shows them. Every number is the
// single-precision value in fixed-point notation with six digits after the point.

#include <libtvo/map/MapTypes.h>
#include <libtvo/map/WorldMap.h>

#include <string>

namespace libtvo::map {

std::string toString(const SensorOffset& offset);
std::string toString(const Point2D& point);
// "TableMap(<W>x<H>cm, <lines> lines, <walls> walls)"; the wall count includes
// the border walls.
std::string toString(const WorldMap& map);

}  // namespace libtvo::map
