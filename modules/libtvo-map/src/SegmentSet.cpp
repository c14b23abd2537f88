#include <libtvo/map/SegmentSet.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace libtvo::map {
namespace {

// Relative and absolute slack of the bounds. The single-precision distance
// differs from the true one by a few units in the last place of the distance
// and of the segment's coordinates (about 1e-7 of each), and by at most about
// 1e-45 where values are subnormal; the double-precision bound errs by about
// 1e-16. These margins are a hundred times wider than all of that together.
constexpr double kRelativeSlack = 1e-5;
constexpr double kAbsoluteSlack = 1e-30;
constexpr double kShrinkSquared = (1.0 - kRelativeSlack) * (1.0 - kRelativeSlack);

// Segments are measured in blocks, so that the bounds live on the stack.
constexpr std::size_t kBlock = 64;
// probeAll shares a pass only for sets up to this size, and only while few
// segments remain for the points' scans; otherwise each point is probed alone.
constexpr std::size_t kSharedPassLimit = 256;
constexpr std::size_t kSharedScanLimit = 24;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// max(0, min(1, r)) without branches (NaN stays NaN).
double clampUnit(double r) {
  const double positive = 0.5 * (r + std::abs(r));
  const double excess = positive - 1.0;
  return positive - 0.5 * (excess + std::abs(excess));
}

// Keeps the earlier value when a new distance is not smaller.
void keepNearest(float& nearest, float distance) {
  if (distance < nearest) {
    nearest = distance;
  }
}

// Start points, directions and inverse squared lengths of consecutive segments.
struct Geometry {
  const double* startX;
  const double* startY;
  const double* directionX;
  const double* directionY;
  const double* inverseLengthSquared;
};

// squared[k] is the square of the double-precision distance to segment k. A
// point that is not a number gives squares that are not numbers, which skip
// nothing. Kept free of branches and library calls so that the compiler can
// vectorise it.
void squaredDistancesTo(double x, double y, const Geometry& g, std::size_t count, double* squared) {
  for (std::size_t k = 0; k < count; ++k) {
    const double vx = x - g.startX[k];
    const double vy = y - g.startY[k];
    // The ratio clamped to [0, 1] by arithmetic rather than by comparisons;
    // its rounding moves the point along the segment by far less than the margin.
    const double ratio = clampUnit((g.directionX[k] * vx + g.directionY[k] * vy) * g.inverseLengthSquared[k]);
    const double cx = vx - g.directionX[k] * ratio;
    const double cy = vy - g.directionY[k] * ratio;
    squared[k] = cx * cx + cy * cy;
  }
}

}  // namespace

float distanceToSegment(float px, float py, const MapSegment& s) {
  const float dx = s.end_x - s.start_x;
  const float dy = s.end_y - s.start_y;
  const float vx = px - s.start_x;
  const float vy = py - s.start_y;
  const float t = dx * vx + dy * vy;
  if (t <= 0.0f) {
    return std::hypot(vx, vy);
  }
  const float lengthSquared = dx * dx + dy * dy;
  if (t >= lengthSquared) {
    return std::hypot(px - s.end_x, py - s.end_y);
  }
  const float ratio = t / lengthSquared;
  const float footX = s.start_x + dx * ratio;
  const float footY = s.start_y + dy * ratio;
  return std::hypot(px - footX, py - footY);
}

void SegmentSet::clear() {
  segments_.clear();
  tolerance_.clear();
  startX_.clear();
  startY_.clear();
  directionX_.clear();
  directionY_.clear();
  inverseLengthSquared_.clear();
  margin_.clear();
  onReachSquared_.clear();
}

void SegmentSet::add(const MapSegment& segment, float tolerance) { addBefore(0, segment, tolerance); }

void SegmentSet::addBefore(std::size_t behind, const MapSegment& segment, float tolerance) {
  const double ax = segment.start_x;
  const double ay = segment.start_y;
  const double dx = static_cast<double>(segment.end_x) - ax;
  const double dy = static_cast<double>(segment.end_y) - ay;
  // Doubles of float coordinates neither overflow nor underflow here.
  const double lengthSquared = dx * dx + dy * dy;
  const double magnitude = std::max({std::abs(ax), std::abs(ay), std::abs(static_cast<double>(segment.end_x)),
                                     std::abs(static_cast<double>(segment.end_y))});
  const bool finite = std::isfinite(magnitude);
  // A segment with a non-finite end is never skipped.
  const double margin = finite ? kRelativeSlack * magnitude + kAbsoluteSlack : std::numeric_limits<double>::infinity();
  const double onReach = static_cast<double>(tolerance) + margin;

  const std::size_t position = segments_.size() - std::min(behind, segments_.size());
  const auto put = [position](auto& values, auto value) {
    values.insert(values.begin() + static_cast<std::ptrdiff_t>(position), value);
  };
  put(segments_, segment);
  put(tolerance_, tolerance);
  put(startX_, ax);
  put(startY_, ay);
  put(directionX_, finite ? dx : 0.0);
  put(directionY_, finite ? dy : 0.0);
  put(inverseLengthSquared_, finite && lengthSquared > 0.0 ? 1.0 / lengthSquared : 0.0);
  put(margin_, margin);
  put(onReachSquared_, onReach * onReach);
}

void SegmentSet::squaredDistances(double x, double y, std::size_t first, std::size_t count, double* squared) const {
  const Geometry geometry{startX_.data() + first, startY_.data() + first, directionX_.data() + first,
                          directionY_.data() + first, inverseLengthSquared_.data() + first};
  squaredDistancesTo(x, y, geometry, count, squared);
}

// A segment is skipped when D * (1 - slack) - margin, a value its single-
// precision distance never falls below (D the double-precision distance), lies
// beyond the threshold; compared in squares: D^2 * (1 - slack)^2 > (threshold +
// margin)^2, which holds for the non-negative thresholds used here and is false
// for every comparison with a value that is not a number.
template <bool kWantOn, bool kWantNearest>
SurfaceProbe SegmentSet::scan(float x, float y) const {
  SurfaceProbe result{false, kInfinity};
  const std::size_t total = segments_.size();
  double squared[kBlock];
  for (std::size_t first = 0; first < total; first += kBlock) {
    const std::size_t count = std::min(kBlock, total - first);
    squaredDistances(x, y, first, count, squared);

    // Measure the most promising segment first: its distance bounds the
    // nearest one, and every segment whose bound lies beyond it is skipped.
    float bound = result.distance;
    std::size_t promising = count;
    float promisingDistance = kInfinity;
    if constexpr (kWantNearest) {
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < count; ++k) {
        if (squared[k] < best) {
          best = squared[k];
          promising = k;
        }
      }
      if (promising < count) {
        promisingDistance = distanceToSegment(x, y, segments_[first + promising]);
        keepNearest(bound, promisingDistance);
      }
    }

    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = first + k;
      const double shrunk = squared[k] * kShrinkSquared;
      const bool mayBeOn = kWantOn && !(shrunk > onReachSquared_[i]);
      bool mayBeNearest = false;
      if constexpr (kWantNearest) {
        const double reach = static_cast<double>(bound) + margin_[i];
        mayBeNearest = !(shrunk > reach * reach);
      }
      if (!mayBeOn && !mayBeNearest) {
        continue;
      }
      const float distance = k == promising ? promisingDistance : distanceToSegment(x, y, segments_[i]);
      if constexpr (kWantOn) {
        if (distance <= tolerance_[i]) {
          result.on = true;
          if constexpr (!kWantNearest) {
            return result;
          }
        }
      }
      if constexpr (kWantNearest) {
        keepNearest(result.distance, distance);
      }
    }
  }
  return result;
}

bool SegmentSet::anyWithinTolerance(float x, float y) const { return scan<true, false>(x, y).on; }

float SegmentSet::nearestDistance(float x, float y) const { return scan<false, true>(x, y).distance; }

SurfaceProbe SegmentSet::probe(float x, float y) const { return scan<true, true>(x, y); }

// For every point p of a box with centre c and half diagonal r, D(p) >= D(c) - r,
// so (D(c) - r) * (1 - slack) - margin is a bound that the single-precision
// distance of p never falls below. A segment whose box bound exceeds its
// tolerance cannot be hit from the box. With e(p) the exact distance from p to
// the segment nearest to c, a segment whose box bound exceeds the largest e(p)
// cannot be nearest for any point. The rest are measured exactly, in order.
void SegmentSet::probeAll(std::span<const Point2D> points, std::span<SurfaceProbe> results) const {
  const std::size_t total = segments_.size();
  const auto probeEach = [&](std::size_t from) {
    for (std::size_t i = from; i < points.size(); ++i) {
      results[i] = probe(points[i].x_cm, points[i].y_cm);
    }
  };
  if (total == 0 || total > kSharedPassLimit || points.empty()) {
    probeEach(0);
    return;
  }
  double minX = std::numeric_limits<double>::infinity();
  double minY = minX;
  double maxX = -minX;
  double maxY = -minX;
  for (const Point2D& p : points) {
    if (!std::isfinite(p.x_cm) || !std::isfinite(p.y_cm)) {
      probeEach(0);
      return;
    }
    minX = std::min(minX, static_cast<double>(p.x_cm));
    maxX = std::max(maxX, static_cast<double>(p.x_cm));
    minY = std::min(minY, static_cast<double>(p.y_cm));
    maxY = std::max(maxY, static_cast<double>(p.y_cm));
  }
  const double centreX = 0.5 * (minX + maxX);
  const double centreY = 0.5 * (minY + maxY);
  const double halfX = 0.5 * (maxX - minX);
  const double halfY = 0.5 * (maxY - minY);
  // Widened against the rounding of the centre and of the root.
  const double radius = std::sqrt(halfX * halfX + halfY * halfY) * (1.0 + kRelativeSlack) +
                        kRelativeSlack * std::max({std::abs(minX), std::abs(maxX), std::abs(minY), std::abs(maxY)}) +
                        kAbsoluteSlack;

  double squared[kSharedPassLimit];
  for (std::size_t first = 0; first < total; first += kBlock) {
    squaredDistances(centreX, centreY, first, std::min(kBlock, total - first), squared + first);
  }
  std::size_t centreNearest = 0;
  for (std::size_t i = 1; i < total; ++i) {
    if (squared[i] < squared[centreNearest]) {
      centreNearest = i;
    }
  }
  float largestNearest = 0.0f;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const float d = distanceToSegment(points[i].x_cm, points[i].y_cm, segments_[centreNearest]);
    results[i].distance = d;
    if (std::isnan(d)) {
      largestNearest = kInfinity;  // a distance that is not a number bounds nothing
    } else if (d > largestNearest) {
      largestNearest = d;
    }
  }

  // The segments left for the points' scans, gathered for the bounds kernel.
  std::size_t kept[kSharedScanLimit];
  double keptStartX[kSharedScanLimit];
  double keptStartY[kSharedScanLimit];
  double keptDirectionX[kSharedScanLimit];
  double keptDirectionY[kSharedScanLimit];
  double keptInverse[kSharedScanLimit];
  std::size_t keptCount = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const double bound = (std::sqrt(squared[i]) - radius) * (1.0 - kRelativeSlack) - margin_[i];
    if (bound > tolerance_[i] && bound > largestNearest) {
      continue;
    }
    if (keptCount == kSharedScanLimit) {
      probeEach(0);
      return;
    }
    kept[keptCount] = i;
    keptStartX[keptCount] = startX_[i];
    keptStartY[keptCount] = startY_[i];
    keptDirectionX[keptCount] = directionX_[i];
    keptDirectionY[keptCount] = directionY_[i];
    keptInverse[keptCount] = inverseLengthSquared_[i];
    ++keptCount;
  }
  const Geometry keptGeometry{keptStartX, keptStartY, keptDirectionX, keptDirectionY, keptInverse};

  // Per point, as in scan: a kept segment is measured only when its bound
  // allows a hit or a distance below the one to the centre's nearest segment.
  double pointSquared[kSharedScanLimit];
  for (std::size_t p = 0; p < points.size(); ++p) {
    const float x = points[p].x_cm;
    const float y = points[p].y_cm;
    const float centreNearestDistance = results[p].distance;
    squaredDistancesTo(x, y, keptGeometry, keptCount, pointSquared);
    SurfaceProbe result{false, kInfinity};
    for (std::size_t k = 0; k < keptCount; ++k) {
      const std::size_t i = kept[k];
      const double shrunk = pointSquared[k] * kShrinkSquared;
      const double reach = static_cast<double>(centreNearestDistance) + margin_[i];
      if (shrunk > onReachSquared_[i] && shrunk > reach * reach) {
        continue;
      }
      const float distance = i == centreNearest ? centreNearestDistance : distanceToSegment(x, y, segments_[i]);
      if (distance <= tolerance_[i]) {
        result.on = true;
      }
      keepNearest(result.distance, distance);
    }
    results[p] = result;
  }
}

}  // namespace libtvo::map
