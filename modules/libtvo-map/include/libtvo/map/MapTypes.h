#pragma once
// The table map's element types. Every length is in centimetres and stored in
// single precision; field coordinates have their origin at the table's
// bottom-left corner, +X to the right and +Y up.

#include <cstdint>
#include <string>
#include <vector>

namespace libtvo::map {

// A straight black tape line or wall.
struct MapSegment {
  // Scoped, so that Python compares kinds only with kinds; LINE and WALL are also
  // reachable as MapSegment::LINE and MapSegment::WALL.
  enum class Kind : std::uint8_t { LINE = 0, WALL = 1 };
  static constexpr Kind LINE = Kind::LINE;
  static constexpr Kind WALL = Kind::WALL;

  Kind kind = Kind::LINE;
  float start_x = 0.0f;
  float start_y = 0.0f;
  float end_x = 0.0f;
  float end_y = 0.0f;
  float width_cm = 0.0f;

  // Distance from start to end, in single precision.
  float length() const;
};

// Where a sensor sits relative to the robot's geometric centre: forward along
// the heading, strafe 90 degrees counter-clockwise from it (positive = left).
struct SensorOffset {
  float forward_cm = 0.0f;
  float strafe_cm = 0.0f;
};

// Where a wheel sits relative to the robot's geometric centre (same axes as
// SensorOffset).
struct WheelOffset {
  float forward_cm = 0.0f;
  float strafe_cm = 0.0f;
};

// A point on the field.
struct Point2D {
  float x_cm = 0.0f;
  float y_cm = 0.0f;
};

// One surface of the table at its own height, with its own lines and walls.
struct MapLayer {
  std::string id;
  std::string name;
  float zCm = 0.0f;
  std::vector<MapSegment> segments;
};

// A segment on the table, in map coordinates.
struct TransitionEdge {
  float startX = 0.0f;
  float startY = 0.0f;
  float endX = 0.0f;
  float endY = 0.0f;
};

// A ramp between two layers. The map stores it for the simulator and does not
// interpret it.
struct LayerTransition {
  std::string id;
  std::string name;
  std::string fromLayer;
  std::string toLayer;
  TransitionEdge from;
  TransitionEdge to;
  bool bidirectional = true;
  float widthCm = 0.0f;
};

}  // namespace libtvo::map
