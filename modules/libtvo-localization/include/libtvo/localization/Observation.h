#pragma once

#include <libtvo/foundation/types.h>
#include <libtvo/map/WorldMap.h>

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace libtvo::localization {

// An absolute pose observation with optional line and wall sightings. A sigma
// component that is infinite (or NaN) marks its axis as not observed.
struct Observation {
  // Every value other than LINE counts as a wall.
  enum class SurfaceKind : std::uint8_t { LINE = 0, WALL = 1 };

  // A boolean sensor sighting, weighed as a soft likelihood against the table map.
  struct SurfaceMeasurement {
    SurfaceKind kind = SurfaceKind::LINE;
    map::SensorOffset sensor{};  // centimetres, strafe positive to the robot's left
    bool detected = true;
    double sigma_cm = 1.0;
  };

  foundation::Pose pose{};
  Eigen::Vector3d sigma{0.001, 0.001, 0.001};  // x (m), y (m), heading (rad)
  std::vector<SurfaceMeasurement> surface_measurements;
};

}  // namespace libtvo::localization
