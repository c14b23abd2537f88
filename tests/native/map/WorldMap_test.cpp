// What Python cannot see of the map: allocation-free point queries, the layered
// wall test, value semantics and the border walls with layer indices.

#include <libtvo/map/WorldMap.h>

#include <gtest/gtest.h>

#include "../support/AllocationCounter.h"
#include "segment_builder.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

using libtvo::map::MapSegment;
using libtvo::map::SensorOffset;
using libtvo::map::WorldMap;

using tarvio_test::segment;

// A two-layer table: a ground layer with one line and one wall, a platform layer
// with one wall of its own.
WorldMap layeredMap() {
  WorldMap map;
  map.parseFtmap(R"({"format": "flowchart-table-map", "version": 2,
    "table": {"widthCm": 200, "heightCm": 100},
    "layers": [
      {"id": "ground", "lines": [
        {"kind": "line", "startX": 0, "startY": 50, "endX": 100, "endY": 50, "widthCm": 2},
        {"kind": "wall", "startX": 150, "startY": 0, "endX": 150, "endY": 100, "widthCm": 4}]},
      {"id": "platform", "zCm": 8, "lines": [
        {"kind": "wall", "startX": 20, "startY": 10, "endX": 60, "endY": 10, "widthCm": 1}]}]})");
  return map;
}

TEST(WorldMapTest, PointQueriesAllocateNothing) {
  WorldMap map = layeredMap();
  for (int i = 0; i < 40; ++i) {
    map.addSegment(segment(i % 2 ? MapSegment::WALL : MapSegment::LINE, 1.0f * i, 2, 1.0f * i + 5, 30, 1));
  }
  const SensorOffset sensor{5.0f, -2.0f};
  bool sink = false;
  float total = 0.0f;
  const long before = tarvio_test::allocationCount();
  for (float x = -5.0f; x < 205.0f; x += 3.5f) {
    for (float y = -5.0f; y < 105.0f; y += 3.5f) {
      sink ^= map.isOnLine(x, y) ^ map.isOnBlackLine(x, y) ^ map.isOnWall(x, y);
      sink ^= map.isOnLine(x, y, 1) ^ map.isOnWall(x, y, 1) ^ map.isOnWall(x, y, 7);
      sink ^= map.sensorIsOnLine(x, y, 0.3f, sensor) ^ map.sensorIsOnWall(x, y, 0.3f, sensor);
      total += map.distanceToNearestLine(x, y) + map.distanceToNearestWall(x, y);
      total += map.sensorFieldPosition(x, y, 1.0f, sensor).x_cm;
      total += static_cast<float>(map.layerIndex("platform") + map.layerSegments(1).size());
    }
  }
  EXPECT_EQ(tarvio_test::allocationCount(), before);
  EXPECT_TRUE(std::isfinite(total));
  (void)sink;
}

TEST(WorldMapTest, LayeredWallTestUsesTheLayerAndAlwaysTheBorder) {
  const WorldMap map = layeredMap();
  ASSERT_EQ(map.layers().size(), 2u);
  // The platform's wall at y = 90 (flipped), width 1: tolerance 0.5.
  EXPECT_TRUE(map.isOnWall(40.0f, 90.4f, 1));
  EXPECT_FALSE(map.isOnWall(40.0f, 90.4f, 0));
  EXPECT_FALSE(map.isOnWall(40.0f, 90.4f));
  // The ground wall at x = 150, width 4: tolerance 2.
  EXPECT_TRUE(map.isOnWall(152.0f, 40.0f, 0));
  EXPECT_FALSE(map.isOnWall(152.0f, 40.0f, 1));
  // The border walls belong to every layer, and to indices beyond the layers.
  for (std::size_t layer : {std::size_t{0}, std::size_t{1}, std::size_t{2}, static_cast<std::size_t>(-1)}) {
    EXPECT_TRUE(map.isOnWall(100.0f, 0.5f, layer)) << layer;
    EXPECT_FALSE(map.isOnWall(100.0f, 0.6f, layer)) << layer;
  }
  // Beyond the layers: the flat list (the ground's copy).
  EXPECT_TRUE(map.isOnWall(152.0f, 40.0f, static_cast<std::size_t>(-1)));
  EXPECT_EQ(&map.layerSegments(2), &map.segments());
}

TEST(WorldMapTest, CopiesAreIndependentAndAddSegmentTouchesOnlyTheFlatList) {
  WorldMap original = layeredMap();
  WorldMap copy = original;
  copy.addSegment(segment(MapSegment::LINE, 0, 0, 10, 0, 1));
  EXPECT_EQ(original.segments().size(), 2u);
  EXPECT_EQ(copy.segments().size(), 3u);
  EXPECT_EQ(copy.layers()[0].segments.size(), 2u);

  WorldMap moved = std::move(copy);
  EXPECT_EQ(moved.segments().size(), 3u);
  moved.clear();
  EXPECT_EQ(moved.tableWidthCm(), 0.0f);
  EXPECT_EQ(moved.tableHeightCm(), 0.0f);
  EXPECT_TRUE(moved.segments().empty());
  EXPECT_TRUE(moved.layers().empty());
  EXPECT_TRUE(moved.transitions().empty());
  EXPECT_EQ(original.layers().size(), 2u);
}

TEST(WorldMapTest, NegativeOrZeroTableDimensionsHaveNoBorder) {
  for (const auto& [w, h] : {std::pair{200.0f, 0.0f}, std::pair{0.0f, 100.0f}, std::pair{-200.0f, 100.0f}}) {
    WorldMap map;
    map.setTable(w, h);
    EXPECT_TRUE(map.walls().empty());
    EXPECT_FALSE(map.isOnWall(0.0f, 0.0f));
    EXPECT_EQ(map.distanceToNearestWall(0.0f, 0.0f), std::numeric_limits<float>::infinity());
  }
}

TEST(WorldMapTest, EqualDistancesKeepTheFirstAndTiesAtTheToleranceCount) {
  WorldMap map;
  // Two walls at exactly the same distance: the minimum stays that value.
  map.addSegment(segment(MapSegment::WALL, 0, 0, 10, 0, 0));
  map.addSegment(segment(MapSegment::WALL, 0, 4, 10, 4, 0));
  EXPECT_EQ(map.distanceToNearestWall(5.0f, 2.0f), 2.0f);
  // Distance exactly 0.5 from a wall of width 0.
  EXPECT_TRUE(map.isOnWall(5.0f, 4.5f));
}

}  // namespace
