#include <libtvo/map/printed.h>

#include <cstdio>

namespace libtvo::map {
namespace {

// Widening to double is exact, so "%.6f" shows the stored float (243.84 -> 243.839996).
// The largest float needs 47 characters.
std::string fixed(float value) {
  char buffer[64];
  const int size = std::snprintf(buffer, sizeof buffer, "%.6f", static_cast<double>(value));
  return std::string(buffer, static_cast<std::size_t>(size));
}

}  // namespace

std::string toString(const SensorOffset& offset) {
  return "SensorOffset(forward_cm=" + fixed(offset.forward_cm) + ", strafe_cm=" + fixed(offset.strafe_cm) + ")";
}

std::string toString(const Point2D& point) {
  return "Point2D(x_cm=" + fixed(point.x_cm) + ", y_cm=" + fixed(point.y_cm) + ")";
}

std::string toString(const WorldMap& map) {
  return "TableMap(" + fixed(map.tableWidthCm()) + "x" + fixed(map.tableHeightCm()) + "cm, " +
         std::to_string(map.lines().size()) + " lines, " + std::to_string(map.walls().size()) + " walls)";
}

}  // namespace libtvo::map
