#pragma once

#include <libtvo/map/MapTypes.h>
#include <libtvo/map/SegmentSet.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace libtvo::map {

class FtmapReader;

// The competition table: its size, the authored lines and walls, and for tables
// with raised parts the layers and the ramps between them.
//
// A plain value type without a lock: any number of threads may query a map that
// nobody changes; the mutators and loaders need exclusive access. The point
// queries allocate nothing and scan linearly, stopping at the first hit. The four
// table-border walls are never stored; the wall queries add them on the fly when
// both table dimensions are positive. The flat list's queries scan segment sets
// kept beside the list (see SegmentSet): addSegment adds to them, every other
// mutator and the loaders rebuild them.
class WorldMap {
 public:
  // One segment of a decoded dictionary document, in document coordinates (y
  // measured downwards from the table's top edge, not yet flipped).
  struct FtmapDictEntry {
    std::string kind;
    float startX = 0.0f;
    float startY = 0.0f;
    float endX = 0.0f;
    float endY = 0.0f;
    float widthCm = 0.0f;
  };

  void setTable(float widthCm, float heightCm);
  float tableWidthCm() const { return widthCm_; }
  float tableHeightCm() const { return heightCm_; }

  // Appends to the flat list only; no layer sees the new segment. Takes constant
  // time (amortized), however many segments the map holds.
  void addSegment(const MapSegment& segment);
  // Empties every list and sets the table to 0 x 0.
  void clear();

  // The authored segments that the un-layered queries use, in insertion order.
  const std::vector<MapSegment>& segments() const { return segments_; }
  std::vector<MapSegment> lines() const;
  // The authored walls, then the four border walls (bottom, right, top, left).
  std::vector<MapSegment> walls() const;
  const std::vector<MapLayer>& layers() const { return layers_; }
  const std::vector<LayerTransition>& transitions() const { return transitions_; }

  bool isOnLine(float x, float y) const;
  bool isOnBlackLine(float x, float y) const;
  bool isOnWall(float x, float y) const;
  // Against the segments of `layer`; an index beyond the layers (a negative
  // layer number converted by the caller included) selects the flat list.
  bool isOnLine(float x, float y, std::size_t layer) const;
  bool isOnWall(float x, float y, std::size_t layer) const;

  // Index of the first layer with this id, -1 when none.
  int layerIndex(const std::string& id) const;
  const std::vector<MapSegment>& layerSegments(std::size_t layer) const;

  // Centre-line distances; +infinity when there is nothing to measure to.
  float distanceToNearestLine(float x, float y) const;
  float distanceToNearestWall(float x, float y) const;

  // isOnLine and distanceToNearestLine at one point, in one pass over the lines;
  // likewise isOnWall and distanceToNearestWall over the walls.
  SurfaceProbe probeLines(float x, float y) const;
  SurfaceProbe probeWalls(float x, float y) const;
  // The same for many points: results[i] for points[i] (spans of equal size).
  void probeLines(std::span<const Point2D> points, std::span<SurfaceProbe> results) const;
  void probeWalls(std::span<const Point2D> points, std::span<SurfaceProbe> results) const;

  Point2D sensorFieldPosition(float robotX, float robotY, float robotHeading, const SensorOffset& sensor) const;
  // sensorFieldPosition with the heading's cosine and sine given (std::cos and
  // std::sin of the heading in single precision), for callers that project
  // several sensors of one pose.
  static Point2D projectSensor(float robotX, float robotY, float cosHeading, float sinHeading,
                               const SensorOffset& sensor);
  bool sensorIsOnLine(float robotX, float robotY, float robotHeading, const SensorOffset& sensor) const;
  bool sensorIsOnWall(float robotX, float robotY, float robotHeading, const SensorOffset& sensor) const;

  // Loaders. Each builds a new map and replaces this one only when the whole
  // document was read: on any failure the map stays exactly as it was.
  void loadFtmap(const std::filesystem::path& path);
  void parseFtmap(const std::string& content);
  void loadFromDict(float widthCm, float heightCm, const std::vector<FtmapDictEntry>& entries);

 private:
  friend class FtmapReader;

  // Brings the segment sets in line with the flat list and the table size.
  void rebuildSegmentSets();
  void rebuildWallSet();

  float widthCm_ = 0.0f;
  float heightCm_ = 0.0f;
  std::vector<MapSegment> segments_;
  std::vector<MapLayer> layers_;
  std::vector<LayerTransition> transitions_;
  SegmentSet lineSet_;
  // The authored walls, then the border walls when the table has them.
  SegmentSet wallSet_;
};

}  // namespace libtvo::map
