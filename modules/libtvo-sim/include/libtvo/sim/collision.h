#pragma once
// Keeping the robot out of walls and measuring distances to them. The robot is the
// rectangle of its RobotConfig footprint around its geometric centre; walls are
// infinitely thin segments. Everything here is stateless single-precision math.

#include <libtvo/map/WorldMap.h>
#include <libtvo/sim/SimTypes.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace libtvo::sim::collision {

using WallList = std::vector<libtvo::map::MapSegment>;

// A contact lies on the axis along which the wall reaches least far into the box:
// the wall's normal for a face contact, or one of the box's own axes where a wall
// end meets the box.
struct CollisionInfo {
  libtvo::map::MapSegment wall;  // the wall that was hit
  Vec2 normal;                   // unit contact normal, toward the box centre
  Vec2 tangent;                  // unit direction across the normal: for a contact on the
                                 // wall's normal, the wall's direction from start to end
  float penetration = 0.0f;      // cm the box reaches past the wall along the normal
  bool hit = false;              // the other fields mean nothing without a hit
};

// Wall list of the map's flat segment list, or of one layer (the flat list when the
// layer is not below the layer count): thick walls become their outline, and the
// table border is added when the table has a size.
WallList buildCollisionWalls(const libtvo::map::WorldMap& map);
WallList buildCollisionWalls(const libtvo::map::WorldMap& map, std::size_t layer);
// The shared body: replaces the content of `out` (whose storage is reused).
void buildCollisionWallsFromSegments(const std::vector<libtvo::map::MapSegment>& segments, float tableWidthCm,
                                     float tableHeightCm, WallList& out);

// Box test against one wall, on the wall's two axes and the box's own two.
CollisionInfo collideWithWall(const Pose2D& pose, const RobotConfig& config, const libtvo::map::MapSegment& wall);
// Deepest contact of the box at pose that the motion drives into (every contact when
// the motion is zero).
CollisionInfo findCollision(const Pose2D& pose, const Vec2& motion, const RobotConfig& config,
                            const WallList& walls);
// The pose pushed out along the normal of info, clear of the wall end nearest the box
// along it (the whole wall line for the wall's own normal), heading kept.
Pose2D resolveAgainstWall(const Pose2D& pose, const CollisionInfo& info, const RobotConfig& config);
bool checkRobotCollision(const Pose2D& pose, const RobotConfig& config, const WallList& walls);

// The poses of a walk from start toward goal in steps of at most 1 cm and 5 degrees,
// stopping at or sliding along the walls it meets; at most 4000 steps.
std::vector<Pose2D> simulateSegment(const Pose2D& start, const Pose2D& goal, const RobotConfig& config,
                                    const WallList& walls);
// The last pose of the same walk without keeping the path; empty when the walk
// appends nothing.
std::optional<Pose2D> simulateSegmentEnd(const Pose2D& start, const Pose2D& goal, const RobotConfig& config,
                                         const WallList& walls);

// Distance from (x, y) along the direction angle to the nearest wall, at most max_range.
float raycastDistanceCm(float x, float y, float angle, float max_range, const WallList& walls);

}  // namespace libtvo::sim::collision
