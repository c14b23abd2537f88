#pragma once

#include <libtvo/map/MapTypes.h>

#include <cstddef>
#include <span>
#include <vector>

namespace libtvo::map {

// Distance from (px, py) to the finite segment, in single precision; every point
// query of the map measures with this one computation.
float distanceToSegment(float px, float py, const MapSegment& segment);

// The result of a surface test and a nearest-distance query at one point.
struct SurfaceProbe {
  bool on = false;
  float distance = 0.0f;
};

// The segments of one kind as the point queries scan them, each with its
// tolerance and a few numbers precomputed from its end points.
//
// The queries give exactly the results of the plain scan (each segment's
// single-precision distance compared with its tolerance, the smallest distance
// kept), but compute that distance only for the segments that can change the
// answer. A cheap double-precision distance, lowered by a margin far larger
// than any rounding of the single-precision computation, is a bound the exact
// distance never falls below: a segment whose bound exceeds its tolerance
// cannot be hit, and one whose bound exceeds a distance already measured
// cannot be the nearest. Segments keep their order, the scan still stops at the
// first hit, and the queries allocate nothing.
class SegmentSet {
 public:
  // Replaces the set; the segments keep their order.
  void clear();
  void add(const MapSegment& segment, float tolerance);
  // Puts the segment before the last `behind` segments (at most size()); only
  // those move, so adding in front of a short fixed tail stays cheap.
  void addBefore(std::size_t behind, const MapSegment& segment, float tolerance);

  std::size_t size() const { return segments_.size(); }

  // Whether some segment lies within its tolerance of the point.
  bool anyWithinTolerance(float x, float y) const;
  // The smallest distance to a segment; +infinity for an empty set.
  float nearestDistance(float x, float y) const;
  // Both at once: one pass over the set.
  SurfaceProbe probe(float x, float y) const;
  // probe for each point, results[i] for points[i] (the spans have equal sizes).
  // Points that lie close together share one pass over the whole set: the
  // segments that no point of their bounding box can hit or have nearest are
  // left out of every point's scan.
  void probeAll(std::span<const Point2D> points, std::span<SurfaceProbe> results) const;

 private:
  template <bool kWantOn, bool kWantNearest>
  SurfaceProbe scan(float x, float y) const;
  void squaredDistances(double x, double y, std::size_t first, std::size_t count, double* squared) const;

  std::vector<MapSegment> segments_;
  std::vector<float> tolerance_;
  // Start point, direction, inverse squared length (0 for a point) and the
  // margin of each segment, in double precision.
  std::vector<double> startX_;
  std::vector<double> startY_;
  std::vector<double> directionX_;
  std::vector<double> directionY_;
  std::vector<double> inverseLengthSquared_;
  std::vector<double> margin_;
  // (tolerance + margin)^2: beyond it the segment cannot be hit.
  std::vector<double> onReachSquared_;
};

}  // namespace libtvo::map
