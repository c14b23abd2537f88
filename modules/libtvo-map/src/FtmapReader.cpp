#include <libtvo/map/FtmapReader.h>

#include <libtvo/map/FtmapParseError.h>

#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

namespace libtvo::map {
namespace {

constexpr const char* kGroundLayerId = "ground";
constexpr const char* kGroundLayerName = "Ground";

constexpr const char* kCannotOpen = "cannot open ftmap file: ";
constexpr const char* kParseErrorPrefix = "ftmap parse error: ";
constexpr const char* kTooDeep = "document nested too deeply";
constexpr const char* kTooLarge = "document expands beyond its own size through aliases";
constexpr const char* kRootNotObject = "ftmap root must be an object";
constexpr const char* kBadVersion = "ftmap version must be 1 or 2";
constexpr const char* kTableMissing = "ftmap.table missing";
constexpr const char* kLinesNotArray = "ftmap.lines must be an array";
constexpr const char* kLayersMissing = "ftmap v2 requires a 'layers' array";
constexpr const char* kLayerNotObject = "ftmap.layers entry must be an object";
constexpr const char* kLineNotObject = "ftmap.lines entry must be an object";
constexpr const char* kBadKind = "ftmap.lines.kind must be 'line' or 'wall'";

// The content of a map as the reader assembles it.
struct MapContent {
  float widthCm = 0.0f;
  float heightCm = 0.0f;
  std::vector<MapSegment> segments;
  std::vector<MapLayer> layers;
  std::vector<LayerTransition> transitions;
};

// Aliases let a small document name one long list, or one long text, many times,
// and reading it would build and convert far more than its text holds. Every
// mapping the reader takes an element from (a segment, layer, ramp or ramp
// edge) is charged the bytes it takes written out in full: its keys and scalar
// values with their punctuation. A document may be charged 64 times its own
// size, and never less than a million segments whose numbers take six
// characters each; no real table comes near either.
constexpr std::size_t kAliasExpansion = 64;
// {kind: line, startX: 123.45, startY: 123.45, endX: 123.45, endY: 123.45, widthCm: 123.45}
// is charged 79 bytes.
constexpr std::size_t kSixCharacterSegmentBytes = 80;
constexpr std::size_t kMinimumBudget = 1'000'000 * kSixCharacterSegmentBytes;

// The bytes of an element written out in full: its braces, then each key and
// scalar value with the two bytes between them, roughly the least its text can
// take. Anything but a mapping counts as its braces.
std::size_t writtenSize(const YAML::Node& element) {
  std::size_t bytes = 2;
  if (element.IsDefined() && element.IsMap()) {
    for (const auto& pair : element) {
      bytes += pair.first.Scalar().size() + pair.second.Scalar().size() + 2;
    }
  }
  return bytes;
}

class ElementBudget {
 public:
  explicit ElementBudget(std::size_t textSize) : left_(std::max(kAliasExpansion * textSize, kMinimumBudget)) {}

  // Charges the element before any of its keys is looked up.
  void take(const YAML::Node& element) {
    const std::size_t bytes = writtenSize(element);
    if (left_ < bytes) {
      refuse();
    }
    left_ -= bytes;
  }

  // Refuses now what could not fit later: `count` elements that will each be
  // charged at least `leastBytes`. Charges nothing.
  void expect(std::size_t count, std::size_t leastBytes) const {
    if (count > left_ / leastBytes) {
      refuse();
    }
  }

 private:
  [[noreturn]] static void refuse() { throw FtmapParseError(std::string(kParseErrorPrefix) + kTooLarge); }

  std::size_t left_;
};

// A segment entry names six keys, each with a value: it is charged no less.
constexpr std::size_t kLeastSegmentBytes = 32;

// How many entries a layer's "lines" holds, without reading them.
std::size_t namedSegments(const YAML::Node& layer) {
  if (!layer.IsMap()) {
    return 0;
  }
  const YAML::Node lines = layer["lines"];
  return lines.IsDefined() && lines.IsSequence() ? lines.size() : 0;
}

bool isPlainScalarBoundary(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '[' || c == '{' || c == ',' || c == ':';
}

bool isBlankOrBreak(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ASCII only, whatever the locale: no YAML indicator is a letter or digit.
bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The deepest nesting of flow collections ("[", "{") outside quoted text,
// comments and plain scalars. Outside flow collections a plain scalar that
// begins with a letter or digit after a blank runs to the end of its line, a
// comment or a colon, and the brackets and quotes in it are text ("name:
// deck[2"). Where the reading is unsure it counts: at worst a level too many.
int flowNestingDepth(const std::string& text) {
  int depth = 0;
  int deepest = 0;
  char quote = 0;
  bool comment = false;
  bool plain = false;
  char previous = '\n';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (comment) {
      comment = c != '\n';
    } else if (quote != 0) {
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '#' && (previous == ' ' || previous == '\t' || previous == '\n')) {
      comment = true;
      plain = false;
    } else if (plain) {
      plain = c != '\n' && c != '\r' && c != ':';
    } else if ((c == '"' || c == '\'') && isPlainScalarBoundary(previous)) {
      quote = c;
    } else if (depth == 0 && isLetterOrDigit(c) && isBlankOrBreak(previous)) {
      plain = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    previous = c;
  }
  return deepest;
}

YAML::Node loadDocument(const std::string& content) {
  if (flowNestingDepth(content) > FtmapReader::kMaxNestingDepth) {
    throw FtmapParseError(std::string(kParseErrorPrefix) + kTooDeep);
  }
  try {
    return YAML::Load(content);
  } catch (const YAML::Exception& error) {
    throw FtmapParseError(std::string(kParseErrorPrefix) + error.what());
  }
}

// A key counts as present when the mapping holds it, whatever its value. The
// lookups go through const nodes: they never insert into the document, and a
// missing required key reaches the YAML library's invalid-node error, which names
// the key.
bool has(const YAML::Node& node, const char* key) { return node[key].IsDefined(); }

std::string stringOr(const YAML::Node& node, const char* key, const std::string& fallback) {
  return has(node, key) ? node[key].as<std::string>() : fallback;
}

MapSegment::Kind segmentKind(const std::string& kind) {
  if (kind == "line") {
    return MapSegment::LINE;
  }
  if (kind == "wall") {
    return MapSegment::WALL;
  }
  throw FtmapParseError(kBadKind);
}

MapSegment parseFtmapSegment(const YAML::Node& entry, float heightCm) {
  if (!entry.IsMap()) {
    throw FtmapParseError(kLineNotObject);
  }
  MapSegment segment;
  segment.kind = segmentKind(entry["kind"].as<std::string>());
  segment.start_x = entry["startX"].as<float>();
  segment.start_y = heightCm - entry["startY"].as<float>();
  segment.end_x = entry["endX"].as<float>();
  segment.end_y = heightCm - entry["endY"].as<float>();
  segment.width_cm = entry["widthCm"].as<float>();
  return segment;
}

std::vector<MapSegment> readSegments(const YAML::Node& lines, float heightCm, ElementBudget& budget) {
  std::vector<MapSegment> segments;
  for (const YAML::Node& entry : lines) {
    budget.take(entry);
    segments.push_back(parseFtmapSegment(entry, heightCm));
  }
  return segments;
}

MapLayer groundLayer(const std::vector<MapSegment>& segments) {
  return MapLayer{kGroundLayerId, kGroundLayerName, 0.0f, segments};
}

void readVersion1(const YAML::Node& root, MapContent& content, ElementBudget& budget) {
  if (has(root, "lines")) {
    const YAML::Node lines = root["lines"];
    if (!lines.IsSequence()) {
      throw FtmapParseError(kLinesNotArray);
    }
    content.segments = readSegments(lines, content.heightCm, budget);
  }
  content.layers.push_back(groundLayer(content.segments));
}

MapLayer readLayer(const YAML::Node& entry, float heightCm, ElementBudget& budget) {
  if (!entry.IsMap()) {
    throw FtmapParseError(kLayerNotObject);
  }
  MapLayer layer;
  layer.id = stringOr(entry, "id", "");
  layer.name = stringOr(entry, "name", layer.id);
  layer.zCm = has(entry, "zCm") ? entry["zCm"].as<float>() : 0.0f;
  const YAML::Node lines = entry["lines"];
  if (lines.IsDefined() && lines.IsSequence()) {
    layer.segments = readSegments(lines, heightCm, budget);
  }
  return layer;
}

TransitionEdge parseFtmapEdge(const YAML::Node& edge, float heightCm, ElementBudget& budget) {
  budget.take(edge);
  TransitionEdge result;
  result.startX = edge["startX"].as<float>();
  result.startY = heightCm - edge["startY"].as<float>();
  result.endX = edge["endX"].as<float>();
  result.endY = heightCm - edge["endY"].as<float>();
  return result;
}

LayerTransition readTransition(const YAML::Node& entry, float heightCm, ElementBudget& budget) {
  LayerTransition transition;
  transition.id = stringOr(entry, "id", "");
  transition.name = stringOr(entry, "name", "");
  transition.fromLayer = entry["fromLayer"].as<std::string>();
  transition.toLayer = entry["toLayer"].as<std::string>();
  transition.from = parseFtmapEdge(entry["from"], heightCm, budget);
  transition.to = parseFtmapEdge(entry["to"], heightCm, budget);
  transition.bidirectional = has(entry, "bidirectional") ? entry["bidirectional"].as<bool>() : true;
  transition.widthCm = has(entry, "widthCm") ? entry["widthCm"].as<float>() : 0.0f;
  return transition;
}

// The flat list of a layered table: the first "ground" layer, else the first layer.
const MapLayer* baseLayer(const std::vector<MapLayer>& layers) {
  for (const MapLayer& layer : layers) {
    if (layer.id == kGroundLayerId) {
      return &layer;
    }
  }
  return layers.empty() ? nullptr : &layers.front();
}

void readVersion2(const YAML::Node& root, MapContent& content, ElementBudget& budget) {
  const YAML::Node layers = root["layers"];
  if (!layers.IsDefined() || !layers.IsSequence()) {
    throw FtmapParseError(kLayersMissing);
  }
  // Every layer may name one long list through an alias, so the layers and the
  // number of segments they name are weighed before any segment is read: a
  // document that cannot fit is refused at once rather than after reading up
  // to the budget.
  std::size_t named = 0;
  for (const YAML::Node& entry : layers) {
    budget.take(entry);
    named += namedSegments(entry);
  }
  budget.expect(named, kLeastSegmentBytes);
  for (const YAML::Node& entry : layers) {
    content.layers.push_back(readLayer(entry, content.heightCm, budget));
  }
  if (const MapLayer* base = baseLayer(content.layers)) {
    content.segments = base->segments;
  }
  const YAML::Node transitions = root["transitions"];
  if (transitions.IsDefined() && transitions.IsSequence()) {
    for (const YAML::Node& entry : transitions) {
      budget.take(entry);
      content.transitions.push_back(readTransition(entry, content.heightCm, budget));
    }
  }
}

MapContent readContent(const std::string& text) {
  const YAML::Node root = loadDocument(text);
  if (!root.IsMap()) {
    throw FtmapParseError(kRootNotObject);
  }
  if (!has(root, "format") || root["format"].as<std::string>() != FtmapReader::kFormatName) {
    throw FtmapParseError(FtmapReader::kBadFormatMessage);
  }
  if (!has(root, "version")) {
    throw FtmapParseError(kBadVersion);
  }
  const int version = root["version"].as<int>();
  if (version != 1 && version != 2) {
    throw FtmapParseError(kBadVersion);
  }
  const YAML::Node table = root["table"];
  if (!table.IsDefined() || !table.IsMap()) {
    throw FtmapParseError(kTableMissing);
  }

  MapContent content;
  ElementBudget budget(text.size());
  content.widthCm = table["widthCm"].as<float>();
  content.heightCm = table["heightCm"].as<float>();
  if (version == 1) {
    readVersion1(root, content, budget);
  } else {
    readVersion2(root, content, budget);
  }
  return content;
}

// Closes the descriptor it holds when it goes out of scope.
struct OpenFile {
  int fd;
  ~OpenFile() { ::close(fd); }
};

// The whole content of a regular file; nothing for anything else. A FIFO would
// block in open() until a writer came and a device (/dev/zero) reads without
// end, so the file is opened without blocking (and without becoming the
// controlling terminal) and its type checked on the open descriptor before any
// byte is read.
std::optional<std::string> readRegularFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  const OpenFile file{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::nullopt;
  }
  std::string text;
  if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) < text.max_size()) {
    text.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

}  // namespace

WorldMap FtmapReader::readFile(const std::filesystem::path& path) {
  // A path with a NUL byte would open the file named by its first part.
  if (path.native().find('\0') != std::filesystem::path::string_type::npos) {
    throw FtmapParseError(kCannotOpen + path.string());
  }
  std::optional<std::string> text = readRegularFile(path);
  if (!text) {
    throw FtmapParseError(kCannotOpen + path.string());
  }
  return readDocument(*text);
}

WorldMap FtmapReader::readDocument(const std::string& text) {
  MapContent content = readContent(text);
  WorldMap map;
  map.widthCm_ = content.widthCm;
  map.heightCm_ = content.heightCm;
  map.segments_ = std::move(content.segments);
  map.layers_ = std::move(content.layers);
  map.transitions_ = std::move(content.transitions);
  map.rebuildSegmentSets();
  return map;
}

WorldMap FtmapReader::fromEntries(float widthCm, float heightCm, const std::vector<WorldMap::FtmapDictEntry>& entries) {
  WorldMap map;
  map.setTable(widthCm, heightCm);
  map.segments_.reserve(entries.size());
  for (const WorldMap::FtmapDictEntry& entry : entries) {
    MapSegment segment;
    segment.kind = segmentKind(entry.kind);
    segment.start_x = entry.startX;
    segment.start_y = heightCm - entry.startY;
    segment.end_x = entry.endX;
    segment.end_y = heightCm - entry.endY;
    segment.width_cm = entry.widthCm;
    map.segments_.push_back(segment);
  }
  map.layers_.push_back(groundLayer(map.segments_));
  map.rebuildSegmentSets();
  return map;
}

}  // namespace libtvo::map
