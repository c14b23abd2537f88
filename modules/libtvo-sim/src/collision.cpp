#include <libtvo/sim/angle.h>
#include <libtvo/sim/collision.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace libtvo::sim::collision {

using libtvo::map::MapSegment;

namespace {

constexpr float kEpsilon = 1e-6f;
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
  info.wall = wall;
  info.normal = dist >= 0.0f ? n : -n;
  info.tangent = t;
  info.penetration = extentN - std::abs(dist);
  info.hit = true;
  return info;
}

// The push-out of resolveAgainstWall, for a box already built at the pose.
Vec2 pushedOut(const Box& box, Vec2 position, const CollisionInfo& info) {
  const float gap = dot(box.centre - startOf(info.wall), info.normal) - box.extentAlong(info.normal);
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
        const float heading = slideLength <= kEpsilon ? psi : slideHeading(contact.tangent, psi);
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
