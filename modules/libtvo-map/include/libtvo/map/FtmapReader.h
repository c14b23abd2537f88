#pragma once
// Reading of ftmap documents: one JSON (or YAML) object describing the table
// size, its lines and walls and, in version 2, its layers and ramps. Document y
// coordinates run downwards from the table's top edge; the reader turns them into
// the map's bottom-left frame as table height - y.

#include <libtvo/map/WorldMap.h>

#include <filesystem>
#include <string>
#include <vector>

namespace libtvo::map {

// Every function builds and returns a new map, so a failure never leaves a half
// filled one behind. Failures of the document's shape raise FtmapParseError;
// a missing required key or a value of the wrong type after the document parsed
// passes as the YAML library's own exception (a std::runtime_error).
class FtmapReader {
 public:
  // Reads the whole file and parses it.
  static WorldMap readFile(const std::filesystem::path& path);
  static WorldMap readDocument(const std::string& content);
  // A version-1 table from already decoded segment entries.
  static WorldMap fromEntries(float widthCm, float heightCm, const std::vector<WorldMap::FtmapDictEntry>& entries);

  // The value of the document's "format" key, and the error when it differs
  // (shared with the Python dictionary reader).
  static constexpr const char* kFormatName = "flowchart-table-map";
  static constexpr const char* kBadFormatMessage = "ftmap format must be 'flowchart-table-map'";

  // Documents nested deeper than this are refused before the YAML library sees
  // them: its parser recurses once per level. A table map needs fewer than ten.
  static constexpr int kMaxNestingDepth = 200;
};

}  // namespace libtvo::map
