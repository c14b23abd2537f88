#include <libtvo/sim/angle.h>
#include <libtvo/sim/collision.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace libtvo::sim::collision {

using libtvo::map::MapSegment;

namespace {

constexpr float kEpsilon = 1e-6f;
// A contact on one of the box's own axes replaces the wall's normal only when its
// overlap is smaller by more than this, so that a face contact, where the two
// overlaps agree up to rounding, keeps the wall's normal and direction.
constexpr float kBoxAxisPreferenceCm = 1e-5f;
// A contact normal whose slope against the wall stays within this counts as the
// wall's own normal: both wall ends lie equally near the box along it.
constexpr float kPerpendicularSlope = 1e-6f;
constexpr float kMinWallWidthCm = 0.01f;
constexpr float kMaxStepCm = 1.0f;
constexpr float kMaxTurnStepRad = 0.0872664675f;  // 5 degrees
constexpr int kMaxWalkSteps = 4000;
constexpr const char* kIterationLimitNotice =
    "[tarvio-sim] simulateSegment: hit iteration limit (%d); physics truncated at (%.1f, %.1f)\n";

float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
float norm(Vec2 v) { return std::hypot(v.x, v.y); }
Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 operator*(float s, Vec2 v) { return {s * v.x, s * v.y}; }
Vec2 operator-(Vec2 v) { return {-v.x, -v.y}; }
float sign(float v) { return v < 0.0f ? -1.0f : 1.0f; }

Vec2 startOf(const MapSegment& s) { return {s.start_x, s.start_y}; }
Vec2 endOf(const MapSegment& s) { return {s.end_x, s.end_y}; }

MapSegment thinWall(Vec2 a, Vec2 b) {
  MapSegment wall;
  wall.kind = MapSegment::Kind::WALL;
  wall.start_x = a.x;
  wall.start_y = a.y;
  wall.end_x = b.x;
  wall.end_y = b.y;
  wall.width_cm = 0.0f;
  return wall;
}

// The robot's footprint at a pose: the pose is the rotation centre, the box is
// centred on the geometric centre.
struct Box {
  Vec2 centre;
  Vec2 heading;  // h
  Vec2 side;     // g, the robot's left
  float halfLength;
  float halfWidth;

  Box(const Pose2D& pose, const RobotConfig& config) {
    const float c = std::cos(pose.theta);
    const float s = std::sin(pose.theta);
    const float rcF = config.rotation_center_forward_cm;
    const float rcS = config.rotation_center_strafe_cm;
    centre = {pose.x - rcF * c + rcS * s, pose.y - rcF * s - rcS * c};
    heading = {c, s};
    side = {-s, c};
    halfLength = config.length_cm / 2.0f;
    halfWidth = config.width_cm / 2.0f;
  }

  float extentAlong(Vec2 v) const {
    return halfLength * std::abs(dot(v, heading)) + halfWidth * std::abs(dot(v, side));
  }
};

// How far the wall reaches into the box along one of the box's own axes v (half-size
// half), given the wall ends' positions along v relative to the box centre: the
// least move that takes the box clear on either side, and the direction of that
// move. A negative overlap means the axis separates the two.
struct AxisOverlap {
  float overlap;
  Vec2 normal;
};

AxisOverlap overlapOnBoxAxis(Vec2 v, float half, float startAlongV, float endAlongV) {
  const float low = std::min(startAlongV, endAlongV);
  const float high = std::max(startAlongV, endAlongV);
  const float towardMinus = half - low;  // moving the box along -v
  const float towardPlus = high + half;  // moving the box along +v
  if (towardMinus <= towardPlus) {
    return {towardMinus, -v};
  }
  return {towardPlus, v};
}

// The box test. The wall's own axes come first; a segment and a box that overlap on
// them may still lie apart on one of the box's axes (a wall end beside a turned box),
// and near a wall end the least overlap can lie on a box axis: the contact then takes
// that axis, so a robot meeting a wall end is stopped by it, and an end poking a
// little into the robot's side pushes it only as far as the end reaches in.
CollisionInfo collideBox(const Box& box, const MapSegment& wall) {
  CollisionInfo info;
  const Vec2 a = startOf(wall);
  const Vec2 e = endOf(wall) - a;
  const float length = norm(e);
  if (length <= kEpsilon) {
    return info;
  }
  const Vec2 t = (1.0f / length) * e;
  const Vec2 toCentre = box.centre - a;
  const float along = dot(toCentre, t);
  const float extentT = box.extentAlong(t);
  if (along + extentT < 0.0f || along - extentT > length) {
    return info;
  }
  const Vec2 n{-t.y, t.x};
  const float dist = dot(toCentre, n);
  const float extentN = box.extentAlong(n);
  if (!(extentN - kEpsilon > std::abs(dist))) {
    return info;
  }
  // The wall ends relative to the box centre are -along·t - dist·n and
  // (length - along)·t - dist·n; projecting them through the wall's frame keeps a
  // face contact's numbers equal to the wall-normal ones up to rounding.
  const auto onBoxAxis = [&](Vec2 v, float half) {
    const float vt = dot(v, t);
    const float vn = dot(v, n);
    return overlapOnBoxAxis(v, half, -along * vt - dist * vn, (length - along) * vt - dist * vn);
  };
  const AxisOverlap onHeading = onBoxAxis(box.heading, box.halfLength);
  const AxisOverlap onSide = onBoxAxis(box.side, box.halfWidth);
  if (onHeading.overlap < 0.0f || onSide.overlap < 0.0f) {
    return info;
  }
  info.wall = wall;
  info.normal = dist >= 0.0f ? n : -n;
  info.tangent = t;
  info.penetration = extentN - std::abs(dist);
  info.hit = true;
  const AxisOverlap& least = onSide.overlap < onHeading.overlap ? onSide : onHeading;
  if (least.overlap < info.penetration - kBoxAxisPreferenceCm) {
    info.normal = least.normal;
    // The box axis across the normal, turned to run with the wall where it can.
    const Vec2 across{-least.normal.y, least.normal.x};
    info.tangent = dot(across, t) >= 0.0f ? across : -across;
    info.penetration = least.overlap;
  }
  return info;
}

// Whether a contact normal is the wall's own normal (rather than a box axis that
// crosses the wall): a wall normal leaves both wall ends equally near the box.
bool isWallNormal(const MapSegment& wall, Vec2 normal) {
  const Vec2 e = endOf(wall) - startOf(wall);
  const float length = norm(e);
  return !(length > kEpsilon) || std::abs(dot(e, normal)) <= kPerpendicularSlope * length;
}

// The push-out of resolveAgainstWall, for a box already built at the pose: the gap
// is measured from the wall end nearest the box along the normal, which for the
// wall's own normal is its start.
Vec2 pushedOut(const Box& box, Vec2 position, const CollisionInfo& info) {
  const bool endIsNearer = !isWallNormal(info.wall, info.normal) &&
                           dot(endOf(info.wall) - startOf(info.wall), info.normal) > 0.0f;
  const Vec2 nearestEnd = endIsNearer ? endOf(info.wall) : startOf(info.wall);
  const float gap = dot(box.centre - nearestEnd, info.normal) - box.extentAlong(info.normal);
  if (gap >= 0.0f) {
    return position;
  }
  return {position.x - gap * info.normal.x, position.y - gap * info.normal.y};
}

// The heading a robot takes while it slides along a wall: the wall direction (t or
// -t) nearer its current heading, so that a robot reversing along a wall keeps facing
// the way it faced instead of spinning round.
float slideHeading(Vec2 tangent, float heading) {
  const float alongT = std::atan2(tangent.y, tangent.x);
  if (std::abs(wrapAngle(alongT - heading)) <= kPi / 2.0f) {
    return alongT;
  }
  return std::atan2(-tangent.y, -tangent.x);
}

// The stepwise walk; every pose it appends goes to `append`.
template <class Append>
void walk(const Pose2D& start, const Pose2D& goal, const RobotConfig& config, const WallList& walls,
          Append&& append) {
  Vec2 p{start.x, start.y};
  float theta = start.theta;
  Vec2 r{goal.x - start.x, goal.y - start.y};
  float rho = wrapAngle(goal.theta - start.theta);
  for (int steps = 0;;) {
    const float remaining = norm(r);
    if (remaining <= kEpsilon && std::abs(rho) <= kEpsilon) {
      return;
    }
    float s = 0.0f;
    Vec2 u{};
    if (remaining > kEpsilon) {
      s = std::min(remaining, kMaxStepCm);
      u = (1.0f / remaining) * r;
    }
    const float phi = std::abs(rho) > kEpsilon ? sign(rho) * std::min(std::abs(rho), kMaxTurnStepRad) : 0.0f;
    const Vec2 q = p + s * u;
    const float psi = wrapAngle(theta + phi);

    bool slid = false;
    if (s > kEpsilon && !walls.empty()) {
      const Pose2D candidate{q.x, q.y, psi};
      const CollisionInfo contact = findCollision(candidate, s * u, config, walls);
      if (contact.hit) {
        const Vec2 qOut = pushedOut(Box(candidate, config), q, contact);
        const Vec2 rest = r - (qOut - p);
        const Vec2 d = dot(rest, contact.tangent) >= 0.0f ? contact.tangent : -contact.tangent;
        const float slideLength = dot(rest, d);
        // Only a slide along the wall's face turns the robot to the wall; a contact on
        // one of its own axes (a wall end) leaves its heading alone.
        const bool alongTheFace = isWallNormal(contact.wall, contact.normal);
        const float heading =
            slideLength <= kEpsilon || !alongTheFace ? psi : slideHeading(contact.tangent, psi);
        const bool realMove = std::abs(qOut.x - p.x) > kEpsilon || std::abs(qOut.y - p.y) > kEpsilon ||
                              std::abs(wrapAngle(heading - theta)) > kEpsilon;
        if (realMove) {
          append(Pose2D{qOut.x, qOut.y, heading});
        }
        if (slideLength <= kEpsilon) {
          return;
        }
        p = qOut;
        theta = heading;
        r = slideLength * d;
        rho = 0.0f;
        slid = true;
      }
    }
    if (!slid) {
      rho = wrapAngle(rho - phi);
      r = r - s * u;
      if (s > kEpsilon || std::abs(phi) > kEpsilon) {
        append(Pose2D{q.x, q.y, psi});
      }
      p = q;
      theta = psi;
    }
    if (++steps >= kMaxWalkSteps) {
      if (norm(r) > kEpsilon || std::abs(rho) > kEpsilon) {
        std::fprintf(stderr, kIterationLimitNotice, kMaxWalkSteps, static_cast<double>(p.x),
                     static_cast<double>(p.y));
      }
      return;
    }
  }
}

}  // namespace

void buildCollisionWallsFromSegments(const std::vector<MapSegment>& segments, float tableWidthCm,
                                     float tableHeightCm, WallList& out) {
  out.clear();
  for (const MapSegment& segment : segments) {
    if (segment.kind != MapSegment::Kind::WALL) {
      continue;
    }
    const Vec2 a = startOf(segment);
    const Vec2 b = endOf(segment);
    const float length = segment.length();
    // Written so that a NaN width also counts as thin.
    if (!(segment.width_cm >= kMinWallWidthCm) || length <= kEpsilon) {
      out.push_back(thinWall(a, b));
      continue;
    }
    const float half = segment.width_cm / 2.0f;
    const Vec2 o{half * -(b.y - a.y) / length, half * (b.x - a.x) / length};
    out.push_back(thinWall(a + o, b + o));
    out.push_back(thinWall(b + o, b - o));
    out.push_back(thinWall(b - o, a - o));
    out.push_back(thinWall(a - o, a + o));
  }
  if (tableWidthCm > 0.0f && tableHeightCm > 0.0f) {
    const float w = tableWidthCm;
    const float h = tableHeightCm;
    out.push_back(thinWall({0.0f, 0.0f}, {w, 0.0f}));
    out.push_back(thinWall({w, 0.0f}, {w, h}));
    out.push_back(thinWall({w, h}, {0.0f, h}));
    out.push_back(thinWall({0.0f, h}, {0.0f, 0.0f}));
  }
}

WallList buildCollisionWalls(const libtvo::map::WorldMap& map) {
  WallList walls;
  buildCollisionWallsFromSegments(map.segments(), map.tableWidthCm(), map.tableHeightCm(), walls);
  return walls;
}

WallList buildCollisionWalls(const libtvo::map::WorldMap& map, std::size_t layer) {
  WallList walls;
  buildCollisionWallsFromSegments(map.layerSegments(layer), map.tableWidthCm(), map.tableHeightCm(), walls);
  return walls;
}

CollisionInfo collideWithWall(const Pose2D& pose, const RobotConfig& config, const MapSegment& wall) {
  return collideBox(Box(pose, config), wall);
}

CollisionInfo findCollision(const Pose2D& pose, const Vec2& motion, const RobotConfig& config,
                            const WallList& walls) {
  CollisionInfo deepest;
  if (walls.empty()) {
    return deepest;
  }
  const Box box(pose, config);
  const bool moving = norm(motion) > kEpsilon;
  for (const MapSegment& wall : walls) {
    const CollisionInfo info = collideBox(box, wall);
    if (!info.hit || (moving && !(dot(info.normal, motion) < -kEpsilon))) {
      continue;
    }
    if (!deepest.hit || info.penetration > deepest.penetration) {
      deepest = info;
    }
  }
  return deepest;
}

Pose2D resolveAgainstWall(const Pose2D& pose, const CollisionInfo& info, const RobotConfig& config) {
  const Vec2 position = pushedOut(Box(pose, config), {pose.x, pose.y}, info);
  return {position.x, position.y, pose.theta};
}

bool checkRobotCollision(const Pose2D& pose, const RobotConfig& config, const WallList& walls) {
  const Box box(pose, config);
  return std::any_of(walls.begin(), walls.end(), [&](const MapSegment& wall) { return collideBox(box, wall).hit; });
}

std::vector<Pose2D> simulateSegment(const Pose2D& start, const Pose2D& goal, const RobotConfig& config,
                                    const WallList& walls) {
  std::vector<Pose2D> path;
  walk(start, goal, config, walls, [&](const Pose2D& pose) { path.push_back(pose); });
  return path;
}

std::optional<Pose2D> simulateSegmentEnd(const Pose2D& start, const Pose2D& goal, const RobotConfig& config,
                                         const WallList& walls) {
  std::optional<Pose2D> last;
  walk(start, goal, config, walls, [&](const Pose2D& pose) { last = pose; });
  return last;
}

float raycastDistanceCm(float x, float y, float angle, float max_range, const WallList& walls) {
  float best = max_range;
  const float co = std::cos(angle);
  const float si = std::sin(angle);
  for (const MapSegment& wall : walls) {
    const float ex = wall.end_x - wall.start_x;
    const float ey = wall.end_y - wall.start_y;
    const float denom = co * ey - si * ex;
    if (std::abs(denom) < kEpsilon) {
      continue;
    }
    const float wx = wall.start_x - x;
    const float wy = wall.start_y - y;
    const float t = (ey * wx - ex * wy) / denom;
    if (t < 0.0f || t > best) {
      continue;
    }
    const float u = (si * wx - co * wy) / denom;
    if (u >= 0.0f && u <= 1.0f) {
      best = t;
    }
  }
  return best;
}

}  // namespace libtvo::sim::collision
