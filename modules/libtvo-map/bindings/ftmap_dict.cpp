#include "map_bindings.h"

#include <libtvo/map/FtmapParseError.h>
#include <libtvo/map/FtmapReader.h>

#include <string>
#include <vector>

namespace py = pybind11;
using namespace libtvo::map;

namespace tarvio::map_bindings {
namespace {

constexpr const char* kMissingKey = "ftmap missing key: ";
constexpr const char* kBadVersion = "ftmap version must be 1";
constexpr const char* kTableNotObject = "ftmap.table must be an object";
constexpr const char* kDefaultKind = "line";

// Plain item lookup: a missing key raises Python's KeyError.
float floatItem(const py::dict& dict, const char* key) { return dict[key].cast<float>(); }

WorldMap::FtmapDictEntry readEntry(const py::handle& element) {
  // Anything but a dict goes through Python's dict constructor (pairs work).
  const py::dict entry(py::reinterpret_borrow<py::object>(element));
  WorldMap::FtmapDictEntry result;
  result.kind = entry.contains("kind") ? entry["kind"].cast<std::string>() : kDefaultKind;
  result.startX = floatItem(entry, "startX");
  result.startY = floatItem(entry, "startY");
  result.endX = floatItem(entry, "endX");
  result.endY = floatItem(entry, "endY");
  result.widthCm = floatItem(entry, "widthCm");
  return result;
}

}  // namespace

py::object requireFtmapKey(const py::dict& data, const char* key) {
  if (!data.contains(key)) {
    throw FtmapParseError(std::string(kMissingKey) + key);
  }
  return data[key];
}

WorldMap worldMapFromFtmapDict(const py::dict& data) {
  WorldMap map;
  if (requireFtmapKey(data, "format").cast<std::string>() != FtmapReader::kFormatName) {
    throw FtmapParseError(FtmapReader::kBadFormatMessage);
  }
  if (requireFtmapKey(data, "version").cast<int>() != 1) {
    throw FtmapParseError(kBadVersion);
  }
  const py::object tableValue = requireFtmapKey(data, "table");
  if (!py::isinstance<py::dict>(tableValue)) {
    throw FtmapParseError(kTableNotObject);
  }
  const auto table = tableValue.cast<py::dict>();
  const float width = floatItem(table, "widthCm");
  const float height = floatItem(table, "heightCm");

  std::vector<WorldMap::FtmapDictEntry> entries;
  if (data.contains("lines")) {
    const py::object value = data["lines"];
    // The walk goes over a private snapshot that holds every entry: converting an
    // entry runs the caller's code (__float__, a mapping's keys), which may change
    // or empty the caller's list. A list is taken as it is (its items, not its
    // __iter__); any other iterable is listed; None is refused.
    const py::tuple lines = py::isinstance<py::list>(value)
                                ? py::reinterpret_steal<py::tuple>(PyList_AsTuple(value.ptr()))
                                : py::tuple(value);
    if (!lines) {
      throw py::error_already_set();
    }
    for (const py::handle element : lines) {
      entries.push_back(readEntry(element));
    }
  }
  // The kinds are checked here, after every entry was read.
  map.loadFromDict(width, height, entries);
  return map;
}

}  // namespace tarvio::map_bindings
