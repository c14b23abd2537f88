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

void SegmentSet::add(const MapSegment& segment, float tolerance) {
  const double ax = segment.start_x;
  const double ay = segment.start_y;
  const double dx = static_cast<double>(segment.end_x) - ax;
  const double dy = static_cast<double>(segment.end_y) - ay;
  // Doubles of float coordinates neither overflow nor underflow here.
  const double lengthSquared = dx * dx + dy * dy;
  const double magnitude = std::max({std::abs(ax), std::abs(ay), std::abs(static_cast<double>(segment.end_x)),
                                     std::abs(static_cast<double>(segment.end_y))});
  const bool finite = std::isfinite(magnitude);

  segments_.push_back(segment);
  tolerance_.push_back(tolerance);
  startX_.push_back(ax);
  startY_.push_back(ay);
  directionX_.push_back(finite ? dx : 0.0);
  directionY_.push_back(finite ? dy : 0.0);
  inverseLengthSquared_.push_back(finite && lengthSquared > 0.0 ? 1.0 / lengthSquared : 0.0);
  // A segment with a non-finite end is never skipped.
  const double margin = finite ? kRelativeSlack * magnitude + kAbsoluteSlack : std::numeric_limits<double>::infinity();
  margin_.push_back(margin);
  const double onReach = static_cast<double>(tolerance) + margin;
  onReachSquared_.push_back(onReach * onReach);
}

// squared[k] is the square of the double-precision distance to segment
// first + k. A point that is not a number gives squares that are not numbers,
// which skip nothing. Kept free of branches and library calls so that the
// compiler can vectorise it.
void SegmentSet::squaredDistances(double x, double y, std::size_t first, std::size_t count, double* squared) const {
  const double* ax = startX_.data() + first;
  const double* ay = startY_.data() + first;
  const double* dx = directionX_.data() + first;
  const double* dy = directionY_.data() + first;
  const double* inverse = inverseLengthSquared_.data() + first;
  for (std::size_t k = 0; k < count; ++k) {
    const double vx = x - ax[k];
    const double vy = y - ay[k];
    // The ratio clamped to [0, 1] by arithmetic rather than by comparisons;
    // its rounding moves the point along the segment by far less than the margin.
    const double ratio = clampUnit((dx[k] * vx + dy[k] * vy) * inverse[k]);
    const double cx = vx - dx[k] * ratio;
    const double cy = vy - dy[k] * ratio;
    squared[k] = cx * cx + cy * cy;
  }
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

}  // namespace libtvo::map
