/*
 * Exercises the collision module from map to motion. buildCollisionWalls flattens a WorldMap into
 * thin wall segments. collideWithWall tests the robot's box at a pose against one wall,
 * findCollision picks the wall a motion drives into, and resolveAgainstWall pushes a pose out
 * along that contact's normal. simulateSegment and simulateSegmentEnd walk a pose toward a goal in
 * small steps and slide along walls they meet. Hand-worked cases and bit-for-bit pinned cases fix
 * the contacts and poses, and a random walk is checked against a separate brute-force clearance
 * measure.
 */
#include <libtvo/sim/collision.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using libtvo::map::MapSegment;
using libtvo::map::WorldMap;
using libtvo::sim::Pose2D;
using libtvo::sim::RobotConfig;
using libtvo::sim::Vec2;
namespace collision = libtvo::sim::collision;

// Sets every field the collision code reads. The width defaults to 0, the thin-wall case.
MapSegment segment(MapSegment::Kind kind, float x0, float y0, float x1, float y1, float width = 0.0f) {
  MapSegment s;
  s.kind = kind;
  s.start_x = x0;
  s.start_y = y0;
  s.end_x = x1;
  s.end_y = y1;
  s.width_cm = width;
  return s;
}

MapSegment wall(float x0, float y0, float x1, float y1, float width = 0.0f) {
  return segment(MapSegment::Kind::WALL, x0, y0, x1, y1, width);
}

// Each wall the builder emits is expected to be a zero-width WALL, so only the endpoints differ
// between expectations.
void expectSegment(const MapSegment& s, float x0, float y0, float x1, float y1) {
  EXPECT_EQ(s.kind, MapSegment::Kind::WALL);
  EXPECT_FLOAT_EQ(s.start_x, x0);
  EXPECT_FLOAT_EQ(s.start_y, y0);
  EXPECT_FLOAT_EQ(s.end_x, x1);
  EXPECT_FLOAT_EQ(s.end_y, y1);
  EXPECT_EQ(s.width_cm, 0.0f);
}

// Tolerant comparison for traced walks; the pinned cases below use exact equality instead.
void expectPose(const Pose2D& p, float x, float y, float theta, float tolerance = 1e-4f) {
  EXPECT_NEAR(p.x, x, tolerance);
  EXPECT_NEAR(p.y, y, tolerance);
  EXPECT_NEAR(p.theta, theta, tolerance);
}

// The 18 x 18 robot against a wall along y = 40, running left to right.
const collision::WallList kWallAt40{wall(0, 40, 100, 40)};

// The 4 cm wall grows by half its width, 2 cm, on each side of y = 50. The outline runs along y =
// 52, down the right end, back along y = 48 and up the left end, in that order.
TEST(BuildCollisionWalls, ThickWallBecomesItsOutline) {
  WorldMap map;
  map.addSegment(wall(0, 50, 100, 50, 4));
  const auto walls = collision::buildCollisionWalls(map);
  ASSERT_EQ(walls.size(), 4u);
  expectSegment(walls[0], 0, 52, 100, 52);
  expectSegment(walls[1], 100, 52, 100, 48);
  expectSegment(walls[2], 100, 48, 0, 48);
  expectSegment(walls[3], 0, 48, 0, 52);
}

// Widths of 0.005, negative, NaN, and a zero-length wall of width 5 each stay as one thin wall
// with width 0, while the LINE segment yields no wall at all.
TEST(BuildCollisionWalls, ThinWallsStaySingleAndLinesAreDropped) {
  WorldMap map;
  map.addSegment(wall(0, 50, 100, 50, 0.005f));
  map.addSegment(wall(0, 10, 100, 10, -3.0f));
  map.addSegment(wall(0, 20, 100, 20, std::nanf("")));
  map.addSegment(wall(7, 7, 7, 7, 5.0f));  // zero length
  map.addSegment(segment(MapSegment::Kind::LINE, 0, 30, 100, 30, 2));
  const auto walls = collision::buildCollisionWalls(map);
  ASSERT_EQ(walls.size(), 4u);
  expectSegment(walls[0], 0, 50, 100, 50);
  expectSegment(walls[1], 0, 10, 100, 10);
  expectSegment(walls[2], 0, 20, 100, 20);
  expectSegment(walls[3], 7, 7, 7, 7);
}

// The 200 x 100 table border comes after the map's own walls as four edges, (0,0) to (200,0) to
// (200,100) to (0,100) and back; a zero height adds no border.
TEST(BuildCollisionWalls, TableBorderFollowsTheMapsWalls) {
  WorldMap map;
  map.setTable(200, 100);
  map.addSegment(wall(10, 10, 20, 10));
  const auto walls = collision::buildCollisionWalls(map);
  ASSERT_EQ(walls.size(), 5u);
  expectSegment(walls[0], 10, 10, 20, 10);
  expectSegment(walls[1], 0, 0, 200, 0);
  expectSegment(walls[2], 200, 0, 200, 100);
  expectSegment(walls[3], 200, 100, 0, 100);
  expectSegment(walls[4], 0, 100, 0, 0);

  map.setTable(200, 0);
  EXPECT_EQ(collision::buildCollisionWalls(map).size(), 1u);
}

// No layers have been added, so both layer 0 and the largest size_t fall back to the map's flat
// list.
TEST(BuildCollisionWalls, LayerBeyondTheLayersUsesTheFlatList) {
  WorldMap map;
  map.addSegment(wall(10, 10, 20, 10));
  EXPECT_EQ(collision::buildCollisionWalls(map, 0).size(), 1u);
  EXPECT_EQ(collision::buildCollisionWalls(map, static_cast<std::size_t>(-1)).size(), 1u);
}

// A labelled parameter, printed by its label in the test names.
template <class T>
struct Named {
  const char* label;
  T value;
};

// Printing only the label makes gtest name each instance by it.
template <class T>
std::ostream& operator<<(std::ostream& out, const Named<T>& c) {
  return out << c.label;
}

class FaceContact : public testing::TestWithParam<Named<MapSegment>> {};

// An 18 x 18 box facing +x at y = 31 has its top edge at 40, exactly on the wall, which is no hit.
// At y = 32 it reaches 41: a 1 cm penetration with the normal pointing -y back at the robot and
// the tangent along the wall. Resolving moves it back to y = 31.
TEST_P(FaceContact, BoxEdgeOnTheLineIsNoHit) {
  const RobotConfig robot;
  EXPECT_FALSE(collision::collideWithWall({50, 31, 0}, robot, GetParam().value).hit);

  const auto info = collision::collideWithWall({50, 32, 0}, robot, GetParam().value);
  ASSERT_TRUE(info.hit);
  EXPECT_FLOAT_EQ(info.normal.x, 0.0f);
  EXPECT_FLOAT_EQ(info.normal.y, -1.0f);
  EXPECT_FLOAT_EQ(info.tangent.x, 1.0f);
  EXPECT_FLOAT_EQ(info.tangent.y, 0.0f);
  EXPECT_FLOAT_EQ(info.penetration, 1.0f);
  expectPose(collision::resolveAgainstWall({50, 32, 0}, info, robot), 50, 31, 0);
}

// Against a wall shorter than the box, the wall's normal and the box's side axis
// overlap equally, and the tie goes to the wall: the same contact as a long wall's.
INSTANTIATE_TEST_SUITE_P(Walls, FaceContact,
                         testing::Values(Named<MapSegment>{"long wall", kWallAt40[0]},
                                         Named<MapSegment>{"wall shorter than the box", wall(45, 40, 55, 40)}));

// At x = 110 the box spans 101 to 119, wholly past the wall end at 100; at 108 it spans 99 to 117
// and overlaps. The point wall at (3, 3) lies far outside a box centred at (50, 35).
TEST(CollideWithWall, BoxWhollyPastAWallEndIsNoHit) {
  const RobotConfig robot;
  EXPECT_FALSE(collision::collideWithWall({110, 35, 0}, robot, kWallAt40[0]).hit);
  EXPECT_TRUE(collision::collideWithWall({108, 35, 0}, robot, kWallAt40[0]).hit);
  EXPECT_FALSE(collision::collideWithWall({50, 35, 0}, robot, wall(3, 3, 3, 3)).hit);
}

// Facing +x, the robot's right is -y, so the box centre sits at y - 4 and its top at y + 5. At y =
// 35 the top touches 40, which is no hit; at y = 36 it reaches 41.
TEST(CollideWithWall, RotationCentreOffsetMovesTheBox) {
  RobotConfig robot;
  robot.rotation_center_strafe_cm = 4;  // the box centre lies 4 cm to the robot's right
  EXPECT_FALSE(collision::collideWithWall({50, 35, 0}, robot, kWallAt40[0]).hit);
  const auto info = collision::collideWithWall({50, 36, 0}, robot, kWallAt40[0]);
  ASSERT_TRUE(info.hit);
  EXPECT_FLOAT_EQ(info.penetration, 1.0f);
}

// A wall end meets the box: the wall (70, 52.6) -> (150, 52.6), running through the
// upper part of an 18 x 18 robot centred at y = 50, in either direction.
const MapSegment kEndAhead = wall(70, 52.6f, 150, 52.6f);
// The same wall with its ends swapped, so end-contact results must not depend on the wall's
// direction.
const MapSegment kEndAheadReversed = wall(150, 52.6f, 70, 52.6f);

TEST(CollideWithWall, WallEndBesideATurnedBoxIsNoHit) {
  // On the wall's own axes the turned box reaches past the line; on its own side
  // axis it stays 1.6 cm short of the wall end.
  EXPECT_FALSE(collision::collideWithWall({50, 45, 0.785398f}, RobotConfig{}, wall(0, 50, 40, 50)).hit);
  // Moving 3 cm to the left brings the box far enough along its side axis to close the 1.6 cm gap.
  EXPECT_TRUE(collision::collideWithWall({47, 45, 0.785398f}, RobotConfig{}, wall(0, 50, 40, 50)).hit);
}

class WallEndAhead : public testing::TestWithParam<MapSegment> {};

// Facing +x, the front edge sits at x + 9. At 60.9 it reaches 69.9, short of the end at 70; at
// 61.5 it reaches 70.5, a 0.5 cm overlap along the box's own forward axis. The normal is -x and
// resolving returns to x = 61. The tangent's sign follows the wall direction, so only its size is
// checked.
TEST_P(WallEndAhead, ContactIsOnTheBoxAxisAndPushesOutFromTheNearEnd) {
  const RobotConfig robot;
  EXPECT_FALSE(collision::collideWithWall({60.9f, 50, 0}, robot, GetParam()).hit);
  const auto info = collision::collideWithWall({61.5f, 50, 0}, robot, GetParam());
  ASSERT_TRUE(info.hit);
  EXPECT_FLOAT_EQ(info.normal.x, -1.0f);
  EXPECT_NEAR(info.normal.y, 0.0f, 1e-6f);
  EXPECT_NEAR(info.tangent.x, 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(std::abs(info.tangent.y), 1.0f);
  EXPECT_NEAR(info.penetration, 0.5f, 1e-5f);
  expectPose(collision::resolveAgainstWall({61.5f, 50, 0}, info, robot), 61, 50, 0);
}

INSTANTIATE_TEST_SUITE_P(Directions, WallEndAhead, testing::Values(kEndAhead, kEndAheadReversed));

// Only the wall and normal are filled in. The box top at y = 29 lies 11 cm short of the wall, so
// the pose must come back unchanged, heading included.
TEST(ResolveAgainstWall, LeavesAPoseClearOfTheWallAlone) {
  const RobotConfig robot;
  collision::CollisionInfo info;
  info.wall = kWallAt40[0];
  info.normal = {0, -1};
  expectPose(collision::resolveAgainstWall({50, 20, 0.5f}, info, robot), 50, 20, 0.5f);
}

// The box at y = 32 overlaps by 1 cm, but only the +y motion drives against the -y normal. Moving
// away, moving along the wall, or having no walls gives no hit.
TEST(FindCollision, CountsOnlyContactsTheMotionDrivesInto) {
  const RobotConfig robot;
  EXPECT_FALSE(collision::findCollision({50, 32, 0}, {0, -1}, robot, kWallAt40).hit);
  EXPECT_FALSE(collision::findCollision({50, 32, 0}, {1, 0}, robot, kWallAt40).hit);
  EXPECT_TRUE(collision::findCollision({50, 32, 0}, {0, 1}, robot, kWallAt40).hit);
  EXPECT_FALSE(collision::findCollision({50, 32, 0}, {0, 1}, robot, {}).hit);
}

// With zero motion every overlap counts. The box top at 41 penetrates the walls at 40, 39 and 38
// by 1, 2 and 3 cm, and the wall at x = 58 cuts 1 cm into the box's span of 41 to 59, so the wall
// at 38 wins. Of two equally deep walls, the first in the list is reported.
TEST(FindCollision, ZeroMotionReportsTheDeepestWallFirstAmongEquals) {
  const RobotConfig robot;
  const collision::WallList walls{wall(0, 40, 100, 40), wall(58, 0, 58, 100), wall(0, 38, 100, 38),
                                  wall(100, 39, 0, 39)};
  const auto deepest = collision::findCollision({50, 32, 0}, {0, 0}, robot, walls);
  ASSERT_TRUE(deepest.hit);
  EXPECT_FLOAT_EQ(deepest.penetration, 3.0f);
  EXPECT_FLOAT_EQ(deepest.wall.start_y, 38.0f);

  const collision::WallList twins{wall(0, 38, 100, 38), wall(100, 38, 0, 38)};
  const auto first = collision::findCollision({50, 32, 0}, {0, 0}, robot, twins);
  ASSERT_TRUE(first.hit);
  EXPECT_FLOAT_EQ(first.wall.start_x, 0.0f);
}

// The same threshold as the face contact: a box edge exactly on the wall is clear, a 1 cm overlap
// collides, and an empty list never collides.
TEST(CheckRobotCollision, AnyTouchingWall) {
  const RobotConfig robot;
  EXPECT_FALSE(collision::checkRobotCollision({50, 31, 0}, robot, kWallAt40));
  EXPECT_TRUE(collision::checkRobotCollision({50, 32, 0}, robot, kWallAt40));
  EXPECT_FALSE(collision::checkRobotCollision({50, 32, 0}, robot, {}));
}

// The walk from y = 30 toward 40 records a single pose, at y = 31, where the box top touches the
// wall.
TEST(SimulateSegment, StopsTouchingTheWall) {
  const auto path = collision::simulateSegment({50, 30, 0}, {50, 40, 0}, RobotConfig{}, kWallAt40);
  ASSERT_EQ(path.size(), 1u);
  expectPose(path[0], 50, 31, 0);
}

// A goal equal to the start yields no poses, and simulateSegmentEnd reports that as an empty
// optional, not as the start pose.
TEST(SimulateSegment, WalkToTheStartIsEmpty) {
  EXPECT_TRUE(collision::simulateSegment({50, 30, 1}, {50, 30, 1}, RobotConfig{}, kWallAt40).empty());
  EXPECT_FALSE(collision::simulateSegmentEnd({50, 30, 1}, {50, 30, 1}, RobotConfig{}, kWallAt40).has_value());
}

// The +y part of the diagonal is stopped at y = 31 while the +x part carries on to 60.
// simulateSegmentEnd must return exactly the full walk's last pose.
TEST(SimulateSegment, SlidesAlongTheWall) {
  const auto path = collision::simulateSegment({50, 30, 0}, {60, 40, 0}, RobotConfig{}, kWallAt40);
  ASSERT_FALSE(path.empty());
  expectPose(path.back(), 60, 31, 0, 1e-3f);
  const auto end = collision::simulateSegmentEnd({50, 30, 0}, {60, 40, 0}, RobotConfig{}, kWallAt40);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->x, path.back().x);
  EXPECT_EQ(end->y, path.back().y);
  EXPECT_EQ(end->theta, path.back().theta);
}

// Driving at heading 0.3 into a wall that runs along +x, the slide turns the robot to the wall's
// direction, theta 0, and it keeps moving past x = 55.
TEST(SimulateSegment, ForwardSlideTurnsToTheWallDirection) {
  const auto path = collision::simulateSegment({50, 28, 0.3f}, {60, 40, 0.3f}, RobotConfig{}, kWallAt40);
  ASSERT_FALSE(path.empty());
  EXPECT_NEAR(path.back().theta, 0.0f, 1e-6f);
  EXPECT_GT(path.back().x, 55.0f);
}

// The start heading and the heading the slide should settle on. Only magnitudes are compared, so a
// result of pi or -pi both match 3.1415927.
struct ReversingCase {
  float heading;
  float expectedHeading;
};

std::ostream& operator<<(std::ostream& out, const ReversingCase& c) { return out << "heading " << c.heading; }

class ReversingSlide : public testing::TestWithParam<ReversingCase> {};

// Backing up along a wall keeps the robot's facing: it turns to the wall direction
// nearer its heading, not to the direction it slides in.
TEST_P(ReversingSlide, KeepsFacingTheNearerWallDirection) {
  const auto [heading, expectedHeading] = GetParam();
  // Pressing up into the wall while moving from x = 60 back to 50 makes the robot reverse along
  // it.
  const auto path = collision::simulateSegment({60, 30, heading}, {50, 40, heading}, RobotConfig{}, kWallAt40);
  ASSERT_FALSE(path.empty());
  EXPECT_NEAR(path.back().x, 50.0f, 1e-2f);
  EXPECT_NEAR(std::abs(path.back().theta), std::abs(expectedHeading), 1e-6f);
  for (const Pose2D& pose : path) {
    // std::remainder by 2 pi gives the signed turn from the start heading, so crossing ±pi does
    // not count as turning. The largest allowed turn, 0.3 to 0 in the -0.3 case, stays under 0.35.
    EXPECT_LT(std::abs(std::remainder(pose.theta - heading, 2 * 3.14159265f)), 0.35f);
  }
}

INSTANTIATE_TEST_SUITE_P(Headings, ReversingSlide,
                         testing::Values(ReversingCase{0.0f, 0.0f}, ReversingCase{0.2f, 0.0f},
                                         ReversingCase{-0.3f, 0.0f}, ReversingCase{3.0f, 3.1415927f}));

// Face contacts with long walls, pinned bit for bit: sliding along a wall and being
// pushed out of one must not drift by a rounding step when the box test changes.
struct PinnedWalk {
  const char* label;
  Pose2D start;
  Pose2D goal;
  MapSegment wall;
  // Expected number of poses in the walk.
  std::size_t pathSize;
  Pose2D middle;  // path[pathSize / 2]
  Pose2D last;
};

std::ostream& operator<<(std::ostream& out, const PinnedWalk& c) { return out << c.label; }

class LongWallSlide : public testing::TestWithParam<PinnedWalk> {};

// Exact float equality: any change in how the collision maths rounds fails these cases.
void expectSamePose(const Pose2D& actual, const Pose2D& expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.theta, expected.theta);
}

TEST_P(LongWallSlide, IsPinnedBitForBit) {
  const auto& c = GetParam();
  // Each case walks against one wall and pins the pose count, the middle pose and the last pose.
  const auto path = collision::simulateSegment(c.start, c.goal, RobotConfig{}, {c.wall});
  ASSERT_EQ(path.size(), c.pathSize);
  expectSamePose(path[c.pathSize / 2], c.middle);
  expectSamePose(path.back(), c.last);
}

// The oblique wall's direction is atan2(110, 280) ≈ 0.3743, the heading the forward oblique slide
// ends at, and the reversing case ends at that minus pi, ≈ -2.7673. The far border runs along +y,
// so its slide ends at pi/2. The last wall's direction, atan2(248.7, 167.8) ≈ 0.9774, is where the
// steep-wall turn ends.
INSTANTIATE_TEST_SUITE_P(
    Walls, LongWallSlide,
    testing::Values(PinnedWalk{"level", {50, 28, 0.3f}, {80, 45, 0.3f}, wall(0, 40, 100, 40), 31,
                               {65.7400436f, 28.7422905f, 0.0f}, {80.0f, 28.7422905f, 0.0f}},
                    PinnedWalk{"oblique", {120, 40, 1.3f}, {150, 90, 1.3f}, wall(10, 20, 290, 130), 50,
                               {138.009125f, 56.7487221f, 0.37433362f}, {159.713379f, 65.2753906f, 0.37433362f}},
                    PinnedWalk{"oblique reversing", {150, 40, -2.0f}, {110, 80, -2.0f}, wall(10, 20, 290, 130), 36,
                               {136.564957f, 53.4350433f, -2.0f}, {121.70295f, 50.2106438f, -2.76725912f}},
                    PinnedWalk{"far border", {370, 100, 0.2f}, {398, 60, 0.2f}, wall(400, 0, 400, 200), 47,
                               {383.762939f, 80.338501f, 0.2f}, {389.391388f, 60.0000839f, 1.57079637f}},
                    // Already turned along the wall, as after a slide: the box's side axis and
                    // the wall's normal overlap equally up to rounding.
                    PinnedWalk{"aligned with a steep wall",
                               {238.352356f, 130.154053f, 2.80998015f},
                               {231.702545f, 129.270905f, 2.80998015f},
                               wall(291.827789f, 101.16478f, 8.17221069f, 198.83522f),
                               7,
                               {234.544159f, 130.4077f, 2.80998015f},
                               {232.353653f, 131.161926f, 2.80998015f}},
                    PinnedWalk{"aligned with a nearly level wall",
                               {59.5999832f, 144.723938f, -0.052359838f},
                               {65.748764f, 147.405823f, -0.052359838f},
                               wall(0.205566406f, 157.850388f, 299.794434f, 142.149612f),
                               7,
                               {63.330555f, 145.5298f, -0.052359838f},
                               {65.6440964f, 145.408554f, -0.052359838f}},
                    PinnedWalk{"facing a steep wall, turning along it",
                               {107.963013f, 69.7946854f, 2.54818082f},
                               {108.831055f, 76.4464951f, 2.54818082f},
                               wall(66.1210709f, 25.6443558f, 233.878937f, 274.355652f),
                               7,
                               {109.193649f, 73.4074554f, 0.977384448f},
                               {110.489151f, 75.3281097f, 0.977384448f}}));

// Expected contact from one findCollision call, then the pose resolveAgainstWall gives for it.
struct PinnedPushOut {
  const char* label;
  Pose2D pose;
  Vec2 motion;
  MapSegment wall;
  Vec2 normal;
  Vec2 tangent;
  float penetration;
  Pose2D resolved;
};

std::ostream& operator<<(std::ostream& out, const PinnedPushOut& c) { return out << c.label; }

class LongWallPushOut : public testing::TestWithParam<PinnedPushOut> {};

TEST_P(LongWallPushOut, IsPinnedBitForBit) {
  const auto& c = GetParam();
  const auto info = collision::findCollision(c.pose, c.motion, RobotConfig{}, {c.wall});
  ASSERT_TRUE(info.hit);
  EXPECT_EQ(info.normal.x, c.normal.x);
  EXPECT_EQ(info.normal.y, c.normal.y);
  EXPECT_EQ(info.tangent.x, c.tangent.x);
  EXPECT_EQ(info.tangent.y, c.tangent.y);
  EXPECT_EQ(info.penetration, c.penetration);
  expectSamePose(collision::resolveAgainstWall(c.pose, info, RobotConfig{}), c.resolved);
}

INSTANTIATE_TEST_SUITE_P(
    Walls, LongWallPushOut,
    testing::Values(PinnedPushOut{"oblique", {131, 58, 1.1f}, {0, 0}, wall(10, 20, 290, 130),
                                  {0.365652353f, -0.930751443f}, {0.930751443f, 0.365652353f}, 3.82984161f,
                                  {132.400391f, 54.4353714f, 1.1f}},
                    PinnedPushOut{"far", {385, 150.5f, -0.4f}, {1, 1}, wall(0, 160, 400, 160), {0, -1}, {1, 0},
                                  2.29431343f, {385.0f, 148.205688f, -0.4f}}));

TEST(SimulateSegment, PureRotationIsNotTestedAgainstWalls) {
  // Turned by 45 degrees the box reaches past the wall, yet the turn completes.
  const auto path = collision::simulateSegment({50, 30, 0}, {50, 30, 0.785398f}, RobotConfig{}, kWallAt40);
  ASSERT_FALSE(path.empty());
  // The end pose does overlap the wall, yet the turn was not stopped.
  EXPECT_TRUE(collision::checkRobotCollision(path.back(), RobotConfig{}, kWallAt40));
  expectPose(path.back(), 50, 30, 0.785398f);
  // Pins how many poses a 0.785 rad turn in place is split into.
  EXPECT_EQ(path.size(), 9u);
}

// In these straight walks each pose is 1 cm further on, so a 5000 cm goal is cut off at 4000
// poses, at x = 4000, with one notice naming the limit and where it stopped.
TEST(SimulateSegment, IterationLimitTruncatesWithANotice) {
  const collision::WallList farAway{wall(0, 1000, 10, 1000)};
  testing::internal::CaptureStderr();
  const auto path = collision::simulateSegment({0, 50, 0}, {5000, 50, 0}, RobotConfig{}, farAway);
  const std::string notice = testing::internal::GetCapturedStderr();
  EXPECT_EQ(path.size(), 4000u);
  expectPose(path.back(), 4000, 50, 0);
  EXPECT_EQ(notice, "[tarvio-sim] simulateSegment: hit iteration limit (4000); physics truncated at (4000.0, 50.0)\n");
}

// 4000 cm takes exactly 4000 poses, so reaching the goal on the last allowed pose is not a
// truncation and prints nothing.
TEST(SimulateSegment, ExactlyFourThousandStepsNeedNoNotice) {
  const collision::WallList farAway{wall(0, 1000, 10, 1000)};
  testing::internal::CaptureStderr();
  const auto path = collision::simulateSegment({0, 50, 0}, {4000, 50, 0}, RobotConfig{}, farAway);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(path.size(), 4000u);
  expectPose(path.back(), 4000, 50, 0);
}

// Huge, infinite and NaN goals must still end within the 4000-pose limit; any notices they print
// are thrown away.
TEST(SimulateSegment, NonFiniteGoalsEndAtTheLimit) {
  testing::internal::CaptureStderr();
  const auto huge = collision::simulateSegment({0, 50, 0}, {1e30f, 50, 1e30f}, RobotConfig{}, kWallAt40);
  const auto infinite = collision::simulateSegment({0, 0, 0}, {INFINITY, 0, INFINITY}, RobotConfig{}, kWallAt40);
  const auto nan = collision::simulateSegment({0, 0, 0}, {NAN, NAN, NAN}, RobotConfig{}, kWallAt40);
  testing::internal::GetCapturedStderr();
  EXPECT_LE(huge.size(), 4000u);
  EXPECT_LE(infinite.size(), 4000u);
  EXPECT_LE(nan.size(), 4000u);
}

TEST(SimulateSegment, StopsTouchingAWallEndAhead) {
  for (const MapSegment& end : {kEndAhead, kEndAheadReversed}) {
    // Driving +x from 50 toward 90, the front edge meets the wall end at 70 when x = 61, whichever
    // way the wall runs.
    const auto path = collision::simulateSegment({50, 50, 0}, {90, 50, 0}, RobotConfig{}, {end});
    ASSERT_FALSE(path.empty());
    expectPose(path.back(), 61, 50, 0);
  }
}

TEST(SimulateSegment, SlideOffAWallEndKeepsTheHeading) {
  // Driving up and right into the wall end, the robot is held back by it and slides
  // up along its own front face, still facing +x.
  const auto path = collision::simulateSegment({50, 50, 0}, {70, 60, 0}, RobotConfig{}, {kEndAhead});
  ASSERT_FALSE(path.empty());
  // The x motion stops at 61 while the y motion carries on to 60, and every pose must keep theta
  // exactly 0.
  expectPose(path.back(), 61, 60, 0, 1e-3f);
  for (const Pose2D& pose : path) {
    EXPECT_EQ(pose.theta, 0.0f);
  }
}

// Walks near short walls, checked against geometry computed here by brute force
// rather than by the box test: how far the box at a pose would have to move, in the
// best of all directions, to lie clear of the wall (0 when it is clear).
double clearanceNeededCm(const Pose2D& pose, const RobotConfig& config, const MapSegment& w) {
  // Places the box centre by taking the rotation-centre offsets back out in the rotated frame,
  // builds the four corners, and then takes the smallest separating distance over all directions.
  // A coarse scan at one-degree steps finds the local minima and a ternary search refines each
  // one.
  const double c = std::cos(pose.theta);
  const double s = std::sin(pose.theta);
  const double cx = pose.x - config.rotation_center_forward_cm * c + config.rotation_center_strafe_cm * s;
  // With the strafe offset set to 4 at theta 0 this gives cy = y - 4, the same placement the
  // strafe test above expects.
  const double cy = pose.y - config.rotation_center_forward_cm * s - config.rotation_center_strafe_cm * c;
  struct Point {
    double x;
    double y;
  };
  std::vector<Point> corners;
  for (const double f : {-0.5, 0.5}) {
    for (const double g : {-0.5, 0.5}) {
      const double u = f * config.length_cm;
      const double v = g * config.width_cm;
      corners.push_back({cx + u * c - v * s, cy + u * s + v * c});
    }
  }
  // Moving along direction a, the box is clear once its hindmost corner has passed
  // the foremost wall end.
  const auto moveAlong = [&](double a) {
    const double dx = std::cos(a);
    const double dy = std::sin(a);
    double hindmost = INFINITY;
    for (const Point& k : corners) {
      hindmost = std::min(hindmost, k.x * dx + k.y * dy);
    }
    // The farther wall end's projection minus the hindmost corner's. A negative value means the
    // box already lies wholly beyond the wall that way, and the final max turns that into 0.
    return std::max(w.start_x * dx + w.start_y * dy, w.end_x * dx + w.end_y * dy) - hindmost;
  };
  constexpr int kDirections = 360;
  const double step = 2.0 * 3.14159265358979 / kDirections;
  std::vector<double> coarse(kDirections);
  for (int k = 0; k < kDirections; ++k) {
    coarse[k] = moveAlong(k * step);
  }
  double best = INFINITY;
  for (int k = 0; k < kDirections; ++k) {
    // Refines only coarse points no higher than both neighbours, treating the scan as circular.
    if (coarse[k] > coarse[(k + 1) % kDirections] || coarse[k] > coarse[(k + kDirections - 1) % kDirections]) {
      continue;
    }
    double low = (k - 1) * step;
    double high = (k + 1) * step;
    // Each pass keeps two thirds of the bracket, which starts one coarse step on each side, so 60
    // passes shrink it by (2/3)^60.
    for (int i = 0; i < 60; ++i) {  // the distance is unimodal around a local minimum
      const double m1 = low + (high - low) / 3;
      const double m2 = high - (high - low) / 3;
      if (moveAlong(m1) < moveAlong(m2)) {
        high = m2;
      } else {
        low = m1;
      }
    }
    // Keeping coarse[k] as a candidate means the result is never worse than the coarse scan.
    best = std::min({best, coarse[k], moveAlong((low + high) / 2)});
  }
  return std::max(0.0, best);
}

// Uniform in [low, high) from the generator's raw output, the same on every
// standard library.
float uniform(std::mt19937& rng, float low, float high) {
  // mt19937 yields 32-bit values, so dividing by 2^32 in double gives a fraction in [0, 1).
  return low + (high - low) * static_cast<float>(static_cast<double>(rng()) / 4294967296.0);
}

class WalkNearAShortWall : public testing::TestWithParam<Named<RobotConfig>> {};

// A robot drives about near one short wall in steps of up to 1 cm, as the
// simulation step does, in every direction a mecanum robot can move. No step may
// move it further than it was sent plus the depth it was sent into the wall, and no
// step may leave it deep in the wall. A wall end can stay scraping into the side of
// a box that runs past it, since a contact that the motion runs along or leaves is
// not counted; that scrape stays near one step.
TEST_P(WalkNearAShortWall, MovesNoFurtherThanSentAndNeverEndsDeepInTheWall) {
  // The depth a step may leave, just above one 1 cm step.
  constexpr float kScrapeCm = 1.5f;
  constexpr double kRoundingCm = 1e-3;
  const RobotConfig robot = GetParam().value;
  // A fixed seed makes every run take the same walls and moves.
  std::mt19937 rng(2024);
  double deepestEnd = 0.0;
  for (int drive = 0; drive < 100; ++drive) {
    const float angle = uniform(rng, -3.14159f, 3.14159f);
    const float length = uniform(rng, 0.5f, 30.0f);
    const Vec2 start{uniform(rng, 40, 60), uniform(rng, 40, 60)};
    const MapSegment shortWall =
        wall(start.x, start.y, start.x + length * std::cos(angle), start.y + length * std::sin(angle));
    const Vec2 middle{(shortWall.start_x + shortWall.end_x) / 2, (shortWall.start_y + shortWall.end_y) / 2};
    Pose2D pose;
    // Rejection sampling: draw poses until one lies fully clear of the wall.
    do {
      pose = {uniform(rng, 25, 75), uniform(rng, 25, 75), uniform(rng, -3.14159f, 3.14159f)};
    } while (clearanceNeededCm(pose, robot, shortWall) > 0.0);
    float direction = 0.0f;
    float stepLength = 0.0f;
    for (int step = 0; step < 60; ++step) {
      if (step % 12 == 0) {  // a new command: about toward the wall, or along the robot's own axes
        // About 30% of commands follow the heading plus a multiple of 90 degrees (forward, left,
        // back or right); the rest aim at the wall's middle within ±1.6 rad.
        direction = uniform(rng, 0, 1) < 0.3f ? pose.theta + 1.5707964f * static_cast<float>(rng() % 4)
                                              : std::atan2(middle.y - pose.y, middle.x - pose.x) +
                                                    uniform(rng, -1.6f, 1.6f);
        stepLength = uniform(rng, 0, 1);
      }
      // The heading is kept, so each step is a pure translation.
      const Pose2D goal{pose.x + stepLength * std::cos(direction), pose.y + stepLength * std::sin(direction),
                        pose.theta};
      const auto end = collision::simulateSegmentEnd(pose, goal, robot, {shortWall});
      // An empty optional means the robot did not move.
      const Pose2D reached = end.value_or(pose);
      const double moved = std::hypot(reached.x - pose.x, reached.y - pose.y);
      // The goal's own depth in the wall is allowed on top of the step length, to cover a push-out
      // that carries the robot past where it was sent; kRoundingCm absorbs float error.
      ASSERT_LE(moved, stepLength + clearanceNeededCm(goal, robot, shortWall) + kRoundingCm)
          << "drive " << drive << " step " << step;
      const double depth = clearanceNeededCm(reached, robot, shortWall);
      ASSERT_LE(depth, kScrapeCm) << "drive " << drive << " step " << step;
      deepestEnd = std::max(deepestEnd, depth);
      pose = reached;
    }
  }
  // Records the worst end depth seen in the test output; only kScrapeCm is enforced.
  RecordProperty("deepest_end_cm", std::to_string(deepestEnd));
}

// A 24 x 12 box turning about a point 5 cm forward and, with the negative strafe, 2 cm to the
// left. This exercises both offsets in the box test and in clearanceNeededCm.
RobotConfig offCentreRobot() {
  RobotConfig robot;
  robot.length_cm = 24;
  robot.width_cm = 12;
  robot.rotation_center_forward_cm = 5;
  robot.rotation_center_strafe_cm = -2;
  return robot;
}

INSTANTIATE_TEST_SUITE_P(Robots, WalkNearAShortWall,
                         testing::Values(Named<RobotConfig>{"default", RobotConfig{}},
                                         Named<RobotConfig>{"long, narrow, turning off centre", offCentreRobot()}));

// A wall list and range for a ray cast from (50, 50) along +x; expected is the distance reported.
struct RayCase {
  const char* label;
  float maxRange;
  collision::WallList walls;
  float expected;
};

std::ostream& operator<<(std::ostream& out, const RayCase& c) {
  return out << c.label;
}

class Raycast : public testing::TestWithParam<RayCase> {};

TEST_P(Raycast, DistanceToTheNearestWallInRange) {
  const auto& c = GetParam();
  // A wall at x = 80 gives 30, but a range of 20 caps it at 20. A miss, a wall behind the origin
  // or a parallel wall returns the full range, and a wall through the origin gives 0.
  EXPECT_NEAR(collision::raycastDistanceCm(50, 50, 0, c.maxRange, c.walls), c.expected, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(
    Walls, Raycast,
    testing::Values(RayCase{"wall ahead", 100, {wall(80, 0, 80, 100)}, 30},
                    RayCase{"wall beyond range", 20, {wall(80, 0, 80, 100)}, 20},
                    RayCase{"parallel wall", 100, {wall(0, 50, 200, 50)}, 100},
                    RayCase{"nearest of two", 100, {wall(80, 0, 80, 100), wall(60, 0, 60, 100)}, 10},
                    RayCase{"wall behind", 100, {wall(40, 0, 40, 100)}, 100},
                    RayCase{"ray misses the wall", 100, {wall(80, 60, 80, 100)}, 100},
                    RayCase{"wall through the origin", 100, {wall(50, 0, 50, 100)}, 0}));

}  // namespace
