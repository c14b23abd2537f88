// The map's point queries skip segments that cannot change their answer. These
// tests compare every flat-list query, bit for bit, with a plain scan of all
// segments on the shipped tables and on a synthetic map, at random points and at
// points placed exactly on (and one float step either side of) tolerance
// boundaries, end points and centre lines.

#include <libtvo/map/FtmapReader.h>
#include <libtvo/map/WorldMap.h>

#include <gtest/gtest.h>

#include "segment_builder.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using libtvo::map::MapSegment;
using libtvo::map::SensorOffset;
using libtvo::map::WorldMap;

// Starts the minimum in referenceNearest, so an empty segment list measures as infinity; it is
// also the direction nextafter steps toward.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The plain computation: every segment measured, in order.
float referenceDistance(float px, float py, const MapSegment& s) {
  // Projects the point onto the segment without normalising: t is the dot product of the segment
  // vector and the point's offset from the start. For the segment (0,0)-(10,0) and the point
  // (5,3): t = 50 and lengthSquared = 100, so ratio = 0.5, the foot is (5,0) and the distance is
  // 3.
  const float dx = s.end_x - s.start_x;
  const float dy = s.end_y - s.start_y;
  const float vx = px - s.start_x;
  const float vy = py - s.start_y;
  const float t = dx * vx + dy * vy;
  // A zero-length segment gives t = 0 and returns here, so the division below never sees a zero
  // lengthSquared.
  if (t <= 0.0f) {
    return std::hypot(vx, vy);
  }
  const float lengthSquared = dx * dx + dy * dy;
  // Past the end, the end point is nearest. For the point (12,0) on the same segment, t = 120 ≥
  // 100 and the distance is 2.
  if (t >= lengthSquared) {
    return std::hypot(px - s.end_x, py - s.end_y);
  }
  const float ratio = t / lengthSquared;
  return std::hypot(px - (s.start_x + dx * ratio), py - (s.start_y + dy * ratio));
}

float tolerance(const MapSegment& s) {
  // Half the width, but never less than 0.75 for lines or 0.5 for walls. A width-4 wall gives 2, a
  // width-1 line gives 0.75, and a width-1 wall gives 0.5.
  return std::max(0.5f * s.width_cm, s.kind == MapSegment::LINE ? 0.75f : 0.5f);
}

// walls() holds the border walls (width 0, tolerance 0.5) after the authored ones.
bool referenceOn(const std::vector<MapSegment>& segments, float x, float y) {
  for (const MapSegment& s : segments) {
    // Uses <=, so a point exactly at the tolerance counts as on; the boundary tests probe this
    // tie.
    if (referenceDistance(x, y, s) <= tolerance(s)) {
      return true;
    }
  }
  return false;
}

float referenceNearest(const std::vector<MapSegment>& segments, float x, float y) {
  float nearest = kInf;
  for (const MapSegment& s : segments) {
    const float d = referenceDistance(x, y, s);
    // Strict < keeps the first of equal distances; only the minimum value is compared.
    if (d < nearest) {
      nearest = d;
    }
  }
  return nearest;
}

// The raw bit pattern, so results are compared exactly. This separates +0 from -0 and lets equal
// NaN patterns compare equal, which == on floats would not.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The reference lists are copied once, when the Checker is built. After any change to the map, a
// new Checker must be built, or it would compare against the old segments.
struct Checker {
  const WorldMap& map;
  // Default member initialisers run in declaration order, so map is already bound when lines() and
  // walls() are read.
  std::vector<MapSegment> lines = map.lines();
  std::vector<MapSegment> walls = map.walls();
  long checked = 0;

  // Measures the reference once and compares every single-point query form against it: the boolean
  // tests, the distances and the probes.
  void at(float x, float y) {
    ++checked;
    const bool onLine = referenceOn(lines, x, y);
    const bool onWall = referenceOn(walls, x, y);
    const float lineDistance = referenceNearest(lines, x, y);
    const float wallDistance = referenceNearest(walls, x, y);
    // ASSERT_* only leaves this function, so every caller checks HasFatalFailure to stop its own
    // loop.
    ASSERT_EQ(map.isOnLine(x, y), onLine) << x << ", " << y;
    ASSERT_EQ(map.isOnBlackLine(x, y), onLine) << x << ", " << y;
    ASSERT_EQ(map.isOnWall(x, y), onWall) << x << ", " << y;
    ASSERT_EQ(bits(map.distanceToNearestLine(x, y)), bits(lineDistance)) << x << ", " << y;
    ASSERT_EQ(bits(map.distanceToNearestWall(x, y)), bits(wallDistance)) << x << ", " << y;
    const auto lineProbe = map.probeLines(x, y);
    const auto wallProbe = map.probeWalls(x, y);
    ASSERT_EQ(lineProbe.on, onLine) << x << ", " << y;
    ASSERT_EQ(bits(lineProbe.distance), bits(lineDistance)) << x << ", " << y;
    ASSERT_EQ(wallProbe.on, onWall) << x << ", " << y;
    ASSERT_EQ(bits(wallProbe.distance), bits(wallDistance)) << x << ", " << y;
    // Beyond the layers the layered forms use the flat list.
    const std::size_t beyond = map.layers().size();
    // Both the layer count and the largest size_t lie past the last layer index.
    ASSERT_EQ(map.isOnLine(x, y, beyond), onLine) << x << ", " << y;
    ASSERT_EQ(map.isOnWall(x, y, static_cast<std::size_t>(-1)), onWall) << x << ", " << y;
  }

  // The point itself and its float neighbours in both axes.
  void around(float x, float y) {
    // Covers the exact point and the adjacent representable floats on each side, nine points in
    // all, catching rounding at the boundary.
    for (float px : {std::nextafter(x, -kInf), x, std::nextafter(x, kInf)}) {
      for (float py : {std::nextafter(y, -kInf), y, std::nextafter(y, kInf)}) {
        at(px, py);
        if (::testing::Test::HasFatalFailure()) {
          return;
        }
      }
    }
  }

  // End points, centre points, and points at exactly the tolerance beside the
  // centre line and beyond each end, for every segment of either kind.
  void boundaries() {
    for (const std::vector<MapSegment>* list : {&lines, &walls}) {
      for (const MapSegment& s : *list) {
        const float length = s.length();
        // A zero-length segment gets the direction (1,0), so the offsets below stay defined and no
        // division by zero occurs.
        const float ux = length > 0.0f ? (s.end_x - s.start_x) / length : 1.0f;
        const float uy = length > 0.0f ? (s.end_y - s.start_y) / length : 0.0f;
        const float midX = 0.5f * (s.start_x + s.end_x);
        const float midY = 0.5f * (s.start_y + s.end_y);
        // Covers the segment's own tolerance and each value the tolerance formula can choose
        // between; repeated values only repeat checks.
        for (const float reach : {0.0f, tolerance(s), 0.5f * s.width_cm, 0.75f, 0.5f}) {
          around(s.start_x, s.start_y);
          around(s.end_x, s.end_y);
          // (-uy, ux) is the left normal, so these two points lie at exactly reach from the
          // midpoint on either side of the centre line.
          around(midX - uy * reach, midY + ux * reach);
          around(midX + uy * reach, midY - ux * reach);
          // These two points extend along the segment's direction beyond each end, where the
          // end-point branch of the distance applies.
          around(s.start_x - ux * reach, s.start_y - uy * reach);
          around(s.end_x + ux * reach, s.end_y + uy * reach);
          if (::testing::Test::HasFatalFailure()) {
            return;
          }
        }
      }
    }
  }

  void random(int count, unsigned seed) {
    std::mt19937 rng(seed);
    // The floor of 10 keeps the sampling range non-empty on zero-size tables. The range reaches
    // 10% past each edge, so points outside the border walls are sampled too.
    const float w = std::max(map.tableWidthCm(), 10.0f);
    const float h = std::max(map.tableHeightCm(), 10.0f);
    std::uniform_real_distribution<float> x(-0.1f * w, 1.1f * w);
    std::uniform_real_distribution<float> y(-0.1f * h, 1.1f * h);
    for (int i = 0; i < count; ++i) {
      at(x(rng), y(rng));
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
    }
  }

  void unusual() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    // Covers NaN, the infinities, the largest finite float, denormals and both zeros, on each axis
    // alone and on both axes.
    for (const float v : {nan, kInf, -kInf, big, -big, 1e30f, -1e30f, 1e19f, tiny, -tiny, 0.0f, -0.0f}) {
      at(v, 10.0f);
      at(10.0f, v);
      at(v, v);
    }
  }

  void sensors(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> x(0.0f, std::max(map.tableWidthCm(), 10.0f));
    std::uniform_real_distribution<float> y(0.0f, std::max(map.tableHeightCm(), 10.0f));
    // The heading range reaches slightly past ±π on both sides.
    std::uniform_real_distribution<float> heading(-3.2f, 3.2f);
    const SensorOffset sensor{8.0f, -3.0f};
    for (int i = 0; i < count; ++i) {
      const float rx = x(rng);
      const float ry = y(rng);
      const float rh = heading(rng);
      // The field position comes from the map itself. The test checks only that the sensor queries
      // agree with the plain scan at that position, not the transform.
      const auto p = map.sensorFieldPosition(rx, ry, rh, sensor);
      ASSERT_EQ(map.sensorIsOnLine(rx, ry, rh, sensor), referenceOn(lines, p.x_cm, p.y_cm));
      ASSERT_EQ(map.sensorIsOnWall(rx, ry, rh, sensor), referenceOn(walls, p.x_cm, p.y_cm));
    }
  }

  // Groups of nearby points probed at once, each result compared with the
  // plain scan at its point.
  void group(const std::vector<libtvo::map::Point2D>& points) {
    // The result vectors are sized to the points before the batched calls, which fill them by
    // index.
    std::vector<libtvo::map::SurfaceProbe> lineResults(points.size());
    std::vector<libtvo::map::SurfaceProbe> wallResults(points.size());
    map.probeLines(points, lineResults);
    map.probeWalls(points, wallResults);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const float x = points[i].x_cm;
      const float y = points[i].y_cm;
      ++checked;
      ASSERT_EQ(lineResults[i].on, referenceOn(lines, x, y)) << x << ", " << y;
      ASSERT_EQ(bits(lineResults[i].distance), bits(referenceNearest(lines, x, y))) << x << ", " << y;
      ASSERT_EQ(wallResults[i].on, referenceOn(walls, x, y)) << x << ", " << y;
      ASSERT_EQ(bits(wallResults[i].distance), bits(referenceNearest(walls, x, y))) << x << ", " << y;
    }
  }

  void groups(unsigned seed) {
    std::mt19937 rng(seed);
    const float w = std::max(map.tableWidthCm(), 10.0f);
    const float h = std::max(map.tableHeightCm(), 10.0f);
    std::uniform_real_distribution<float> cx(-0.05f * w, 1.05f * w);
    std::uniform_real_distribution<float> cy(-0.05f * h, 1.05f * h);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    // Spread 0 gives 128 identical points; spread 200 scatters a group beyond the table.
    for (const float spread : {0.0f, 0.3f, 2.0f, 8.0f, 25.0f, 200.0f}) {
      for (int g = 0; g < 60; ++g) {
        const float x0 = cx(rng);
        const float y0 = cy(rng);
        std::vector<libtvo::map::Point2D> points;
        for (int i = 0; i < 128; ++i) {
          points.push_back({x0 + spread * unit(rng), y0 + spread * unit(rng)});
        }
        group(points);
        if (::testing::Test::HasFatalFailure()) {
          return;
        }
      }
    }
    // Groups around each segment's ends and tolerance boundaries, with float
    // neighbours of the exact boundary points.
    for (const std::vector<MapSegment>* list : {&lines, &walls}) {
      for (const MapSegment& s : *list) {
        const float length = s.length();
        const float ux = length > 0.0f ? (s.end_x - s.start_x) / length : 1.0f;
        const float uy = length > 0.0f ? (s.end_y - s.start_y) / length : 0.0f;
        std::vector<libtvo::map::Point2D> points;
        for (const float reach : {0.0f, tolerance(s), 0.5f, 0.75f}) {
          for (const float t : {0.0f, 0.5f, 1.0f}) {
            const float px = s.start_x + t * (s.end_x - s.start_x) - uy * reach;
            const float py = s.start_y + t * (s.end_y - s.start_y) + ux * reach;
            points.push_back({px, py});
            // These neighbours step diagonally off the exact boundary point, one outward and one
            // inward.
            points.push_back({std::nextafter(px, kInf), std::nextafter(py, -kInf)});
            points.push_back({std::nextafter(px, -kInf), std::nextafter(py, kInf)});
          }
          points.push_back({s.end_x + ux * reach, s.end_y + uy * reach});
          points.push_back({s.start_x - ux * reach, s.start_y - uy * reach});
        }
        group(points);
        if (::testing::Test::HasFatalFailure()) {
          return;
        }
      }
    }
    // Points that are not numbers or are far out, among ordinary ones.
    group({{10.0f, 10.0f}, {std::numeric_limits<float>::quiet_NaN(), 5.0f}, {12.0f, 11.0f}});
    group({{10.0f, 10.0f}, {kInf, 5.0f}});
    group({{10.0f, 10.0f}, {1e30f, -1e30f}});
    group({{5.0f, 5.0f}});
    group({});
  }

  // Fixed seeds make every run sample the same points.
  void all() {
    groups(13);
    boundaries();
    random(20000, 11);
    unusual();
    sensors(2000, 12);
  }
};

using tarvio_test::segment;

// More segments than one scanning block, of every length, slope and width.
WorldMap syntheticMap() {
  // Builds 150 segments. Every third segment is a wall, and the shape cycles by i % 5. Because 3
  // and 5 share no factor, every kind occurs with every shape.
  WorldMap map;
  map.setTable(300.0f, 200.0f);
  std::mt19937 rng(5);
  // The coordinate ranges reach 20 cm past the table, so some segments lie partly or wholly
  // outside it.
  std::uniform_real_distribution<float> x(-20.0f, 320.0f);
  std::uniform_real_distribution<float> y(-20.0f, 220.0f);
  std::uniform_real_distribution<float> width(0.0f, 5.0f);
  for (int i = 0; i < 150; ++i) {
    const auto kind = i % 3 == 0 ? MapSegment::WALL : MapSegment::LINE;
    const float x0 = x(rng);
    const float y0 = y(rng);
    switch (i % 5) {
      case 0:  // a point
        map.addSegment(segment(kind, x0, y0, x0, y0, width(rng)));
        break;
      case 1:  // short
        // The short case moves the end point by at most 0.05 in x and by 0.003 in y.
        map.addSegment(segment(kind, x0, y0, x0 + 0.01f * width(rng), y0 - 0.003f, width(rng)));
        break;
      default:
        map.addSegment(segment(kind, x0, y0, x(rng), y(rng), width(rng)));
    }
  }
  return map;
}

class ShippedTable : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedTable, QueriesMatchThePlainScanBitForBit) {
  // Concatenating the macro's string literal with the std::string parameter builds the file path.
  const WorldMap map = libtvo::map::FtmapReader::readFile(TARVIO_SOURCE_DIR "/examples/tables/" + GetParam());
  ASSERT_FALSE(map.lines().empty());
  Checker checker{map};
  checker.all();
  // The random pass alone counts 20000 checks, so exceeding that shows the other passes counted
  // too.
  EXPECT_GT(checker.checked, 20000);
}

INSTANTIATE_TEST_SUITE_P(Tables, ShippedTable,
                         ::testing::Values("competition_v1.ftmap", "competition_v2.ftmap"),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

TEST(QueryEquivalenceTest, SyntheticMapMatchesThePlainScan) {
  const WorldMap map = syntheticMap();
  Checker checker{map};
  checker.all();
}

// Each mutator leaves the queries in line with the segments and the table.
TEST(QueryEquivalenceTest, MutatorsKeepTheQueriesInLine) {
  WorldMap map = syntheticMap();
  map.setTable(120.0f, 80.0f);
  // Each step builds a fresh Checker, because a Checker's lists reflect the map only at its
  // construction.
  Checker{map}.random(3000, 21);
  map.addSegment(segment(MapSegment::WALL, 10.0f, 10.0f, 50.0f, 10.0f, 2.0f));
  map.addSegment(segment(MapSegment::LINE, 10.0f, 40.0f, 50.0f, 60.0f, 1.0f));
  Checker{map}.all();
  // A zero width leaves the table without border walls.
  map.setTable(0.0f, 80.0f);
  Checker{map}.random(3000, 22);
  map.addSegment(segment(MapSegment::WALL, 20.0f, 70.0f, 90.0f, 75.0f, 1.0f));  // no border walls to stay behind
  Checker{map}.random(3000, 25);
  map.setTable(120.0f, 80.0f);
  Checker{map}.random(3000, 26);
  map.clear();
  Checker{map}.random(300, 23);
  map.parseFtmap(R"({"format": "flowchart-table-map", "version": 1,
    "table": {"widthCm": 100, "heightCm": 50},
    "lines": [{"kind": "line", "startX": 0, "startY": 25, "endX": 100, "endY": 25, "widthCm": 1},
              {"kind": "wall", "startX": 50, "startY": 0, "endX": 50, "endY": 20, "widthCm": 3}]})");
  Checker{map}.all();
  // The copy must keep answering for its own segments after the original is cleared.
  WorldMap copy = map;
  map.clear();
  Checker{copy}.all();
  Checker{map}.random(300, 24);
}

// A wall added to a table goes in front of the border walls without the wall
// set being rebuilt: 40,000 walls one by one take milliseconds (a rebuild per
// wall took seconds), and the queries still match the plain scan.
TEST(QueryEquivalenceTest, WallsAddedOneByOneTakeLinearTimeAndMatchThePlainScan) {
  WorldMap map;
  map.setTable(300.0f, 200.0f);
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> x(0.0f, 300.0f);
  std::uniform_real_distribution<float> y(0.0f, 200.0f);
  // The timing covers only the 40,000 additions, not the checks that follow.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 40000; ++i) {
    const float x0 = x(rng);
    const float y0 = y(rng);
    // One segment in seven is a line; the rest are walls, each 0.5 wide.
    map.addSegment(segment(i % 7 == 0 ? MapSegment::LINE : MapSegment::WALL, x0, y0, x0 + 0.5f, y0 + 0.25f, 0.5f));
  }
  // One second bounds the whole loop of additions.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  Checker checker{map};
  checker.random(100, 32);
  checker.unusual();
}

// Segments with far-out or non-finite ends are measured like every other one.
TEST(QueryEquivalenceTest, ExtremeSegmentsMatchThePlainScan) {
  WorldMap map;
  map.setTable(100.0f, 100.0f);
  const float big = std::numeric_limits<float>::max();
  // This line spans the whole finite float range, so intermediate products can overflow to
  // infinity in both computations alike.
  map.addSegment(segment(MapSegment::LINE, -big, 50.0f, big, 50.0f, 1.0f));
  map.addSegment(segment(MapSegment::LINE, 1e30f, 1e30f, -1e30f, -1e30f, 1.0f));
  map.addSegment(segment(MapSegment::WALL, kInf, 0.0f, 0.0f, 10.0f, 1.0f));
  map.addSegment(segment(MapSegment::WALL, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f, 10.0f, 1.0f));
  // A segment made of denormal coordinates with zero width.
  map.addSegment(segment(MapSegment::LINE, 1e-40f, 1e-40f, 3e-40f, 2e-40f, 0.0f));
  // A NaN width reaches the tolerance computation unchanged.
  map.addSegment(segment(MapSegment::LINE, 5.0f, 5.0f, 6.0f, 6.0f, std::numeric_limits<float>::quiet_NaN()));
  Checker checker{map};
  checker.all();
}

}  // namespace
