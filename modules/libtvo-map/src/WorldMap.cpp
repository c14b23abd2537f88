/*
 * Stores a table's size and its line and wall segments, and answers whether a point lies on a line
 * or a wall. The unlayered queries (hit tests, nearest distance and probes) use two prebuilt sets,
 * lineSet_ and wallSet_, which are derived from segments_ and the table size. setTable, addSegment
 * and clear keep these sets in step with that data. Layered queries instead scan the chosen
 * layer's own segments, using the same tolerances. Loading or parsing a map replaces the whole
 * object with the reader's result.
 */
#include <libtvo/map/WorldMap.h>

#include <libtvo/map/FtmapReader.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace libtvo::map {
namespace {

constexpr float kMinLineToleranceCm = 0.75f;
constexpr float kMinWallToleranceCm = 0.5f;
constexpr float kBorderWallToleranceCm = 0.5f;

// A line counts as hit within half its width, but never closer than 0.75 cm: width 4 cm gives 2
// cm, and width 1 cm gives max(0.5, 0.75) = 0.75 cm.
float lineTolerance(const MapSegment& s) { return std::max(0.5f * s.width_cm, kMinLineToleranceCm); }

float wallTolerance(const MapSegment& s) { return std::max(0.5f * s.width_cm, kMinWallToleranceCm); }

MapSegment wall(float x0, float y0, float x1, float y1) {
  MapSegment segment;
  segment.kind = MapSegment::WALL;
  segment.start_x = x0;
  segment.start_y = y0;
  segment.end_x = x1;
  segment.end_y = y1;
  return segment;
}

// A table with a zero or negative side has no border walls; this test gates the wall set, the
// layered wall query and walls().
bool hasBorder(float width, float height) { return width > 0.0f && height > 0.0f; }

constexpr std::size_t kBorderWallCount = 4;

// The table edges as walls of width 0: bottom, right, top, left. Built on the
// stack so that the wall queries need no allocation.
std::array<MapSegment, kBorderWallCount> borderWalls(float width, float height) {
  return {wall(0.0f, 0.0f, width, 0.0f), wall(width, 0.0f, width, height), wall(width, height, 0.0f, height),
          wall(0.0f, height, 0.0f, 0.0f)};
}

bool onLine(const std::vector<MapSegment>& segments, float x, float y) {
  return std::any_of(segments.begin(), segments.end(), [x, y](const MapSegment& s) {
    return s.kind == MapSegment::LINE && distanceToSegment(x, y, s) <= lineTolerance(s);
  });
}

// Authored walls are tested first, and the border is built only when none of them matched and the
// table has a size.
bool onWall(const std::vector<MapSegment>& segments, float width, float height, float x, float y) {
  const bool authored = std::any_of(segments.begin(), segments.end(), [x, y](const MapSegment& s) {
    return s.kind == MapSegment::WALL && distanceToSegment(x, y, s) <= wallTolerance(s);
  });
  if (authored || !hasBorder(width, height)) {
    return authored;
  }
  const auto border = borderWalls(width, height);
  return std::any_of(border.begin(), border.end(),
                     [x, y](const MapSegment& s) { return distanceToSegment(x, y, s) <= kBorderWallToleranceCm; });
}

}  // namespace

float MapSegment::length() const { return std::hypot(end_x - start_x, end_y - start_y); }

// Only the wall set depends on the table size, so the line set is left as it is.
void WorldMap::setTable(float widthCm, float heightCm) {
  widthCm_ = widthCm;
  heightCm_ = heightCm;
  rebuildWallSet();
}

// A segment of any other kind is kept only in segments_ and enters neither set. A new wall goes
// before the four border entries when a border exists, so the set keeps the order that
// rebuildWallSet produces.
void WorldMap::addSegment(const MapSegment& segment) {
  segments_.push_back(segment);
  if (segment.kind == MapSegment::LINE) {
    lineSet_.add(segment, lineTolerance(segment));
  } else if (segment.kind == MapSegment::WALL) {
    // In front of the border walls, which stay last.
    wallSet_.addBefore(hasBorder(widthCm_, heightCm_) ? kBorderWallCount : 0, segment, wallTolerance(segment));
  }
}

// Zeroing the size first means the rebuild adds no border walls, so both sets end up empty.
void WorldMap::clear() {
  widthCm_ = 0.0f;
  heightCm_ = 0.0f;
  segments_.clear();
  layers_.clear();
  transitions_.clear();
  rebuildSegmentSets();
}

// Recomputes both sets from segments_ alone, with the same tolerances that addSegment uses.
void WorldMap::rebuildSegmentSets() {
  lineSet_.clear();
  for (const MapSegment& s : segments_) {
    if (s.kind == MapSegment::LINE) {
      lineSet_.add(s, lineTolerance(s));
    }
  }
  rebuildWallSet();
}

// The authored walls, then the border walls, as the wall queries scan them.
void WorldMap::rebuildWallSet() {
  wallSet_.clear();
  for (const MapSegment& s : segments_) {
    if (s.kind == MapSegment::WALL) {
      wallSet_.add(s, wallTolerance(s));
    }
  }
  if (hasBorder(widthCm_, heightCm_)) {
    for (const MapSegment& s : borderWalls(widthCm_, heightCm_)) {
      wallSet_.add(s, kBorderWallToleranceCm);
    }
  }
}

std::vector<MapSegment> WorldMap::lines() const {
  std::vector<MapSegment> result;
  std::copy_if(segments_.begin(), segments_.end(), std::back_inserter(result),
               [](const MapSegment& s) { return s.kind == MapSegment::LINE; });
  return result;
}

// The border walls are counted here, so a sized table with no authored walls reports 4.
std::vector<MapSegment> WorldMap::walls() const {
  std::vector<MapSegment> result;
  std::copy_if(segments_.begin(), segments_.end(), std::back_inserter(result),
               [](const MapSegment& s) { return s.kind == MapSegment::WALL; });
  if (hasBorder(widthCm_, heightCm_)) {
    const auto border = borderWalls(widthCm_, heightCm_);
    result.insert(result.end(), border.begin(), border.end());
  }
  return result;
}

bool WorldMap::isOnLine(float x, float y) const { return lineSet_.anyWithinTolerance(x, y); }

bool WorldMap::isOnBlackLine(float x, float y) const { return isOnLine(x, y); }

bool WorldMap::isOnWall(float x, float y) const { return wallSet_.anyWithinTolerance(x, y); }

// An index past the end falls back to the whole-map set: with two layers, layer 3 answers like
// isOnLine(x, y). A valid layer is scanned segment by segment.
bool WorldMap::isOnLine(float x, float y, std::size_t layer) const {
  return layer < layers_.size() ? onLine(layers_[layer].segments, x, y) : isOnLine(x, y);
}

bool WorldMap::isOnWall(float x, float y, std::size_t layer) const {
  return layer < layers_.size() ? onWall(layers_[layer].segments, widthCm_, heightCm_, x, y) : isOnWall(x, y);
}

// Returns the first layer whose id matches, or -1 when none does.
int WorldMap::layerIndex(const std::string& id) const {
  const auto found = std::find_if(layers_.begin(), layers_.end(), [&id](const MapLayer& l) { return l.id == id; });
  return found == layers_.end() ? -1 : static_cast<int>(found - layers_.begin());
}

// An out-of-range index yields every segment of the map, not an empty list.
const std::vector<MapSegment>& WorldMap::layerSegments(std::size_t layer) const {
  return layer < layers_.size() ? layers_[layer].segments : segments_;
}

float WorldMap::distanceToNearestLine(float x, float y) const { return lineSet_.nearestDistance(x, y); }

float WorldMap::distanceToNearestWall(float x, float y) const { return wallSet_.nearestDistance(x, y); }

SurfaceProbe WorldMap::probeLines(float x, float y) const { return lineSet_.probe(x, y); }

SurfaceProbe WorldMap::probeWalls(float x, float y) const { return wallSet_.probe(x, y); }

void WorldMap::probeLines(std::span<const Point2D> points, std::span<SurfaceProbe> results) const {
  lineSet_.probeAll(points, results);
}

void WorldMap::probeWalls(std::span<const Point2D> points, std::span<SurfaceProbe> results) const {
  wallSet_.probeAll(points, results);
}

// The heading is in radians, since it goes straight into std::cos and std::sin.
Point2D WorldMap::sensorFieldPosition(float robotX, float robotY, float robotHeading,
                                      const SensorOffset& sensor) const {
  return projectSensor(robotX, robotY, std::cos(robotHeading), std::sin(robotHeading), sensor);
}

// Rotates the offset by the heading and adds the robot position; strafe points 90°
// counterclockwise from forward. For example, heading pi/2 (c=0, s=1) with forward 10 and strafe 2
// gives (x-2, y+10).
Point2D WorldMap::projectSensor(float robotX, float robotY, float c, float s, const SensorOffset& sensor) {
  return Point2D{robotX + sensor.forward_cm * c - sensor.strafe_cm * s,
                 robotY + sensor.forward_cm * s + sensor.strafe_cm * c};
}

// Uses the whole-map line set, whatever layer the robot is on.
bool WorldMap::sensorIsOnLine(float robotX, float robotY, float robotHeading, const SensorOffset& sensor) const {
  const Point2D p = sensorFieldPosition(robotX, robotY, robotHeading, sensor);
  return isOnLine(p.x_cm, p.y_cm);
}

bool WorldMap::sensorIsOnWall(float robotX, float robotY, float robotHeading, const SensorOffset& sensor) const {
  const Point2D p = sensorFieldPosition(robotX, robotY, robotHeading, sensor);
  return isOnWall(p.x_cm, p.y_cm);
}

// Move assignment of the freshly read map cannot throw, so the map either takes
// the whole document or stays as it was.
void WorldMap::loadFtmap(const std::filesystem::path& path) { *this = FtmapReader::readFile(path); }

// Like loadFtmap, this replaces the map only once the reader has returned.
void WorldMap::parseFtmap(const std::string& content) { *this = FtmapReader::readDocument(content); }

// The reader builds the map from the size and entries, and the result replaces this one wholesale.
void WorldMap::loadFromDict(float widthCm, float heightCm, const std::vector<FtmapDictEntry>& entries) {
  *this = FtmapReader::fromEntries(widthCm, heightCm, entries);
}

}  // namespace libtvo::map
