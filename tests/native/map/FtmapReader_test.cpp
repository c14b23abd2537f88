// What Python cannot see of the reader: the layers' and ramps' content, the YAML
// library's own exception types, and the loaders' all-or-nothing replacement.

#include <libtvo/map/FtmapParseError.h>
#include <libtvo/map/FtmapReader.h>
#include <libtvo/map/WorldMap.h>

#include <yaml-cpp/exceptions.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using libtvo::map::FtmapParseError;
using libtvo::map::FtmapReader;
using libtvo::map::LayerTransition;
using libtvo::map::MapSegment;
using libtvo::map::WorldMap;

// Builds a version-2 document with a 200 by 100 cm table. `layers` becomes the value of "layers"
// and `extra` follows it directly, so extra keys must start with a comma, as the transitions cases
// do.
std::string v2(const std::string& layers, const std::string& extra = "") {
  return R"({"format": "flowchart-table-map", "version": 2, "table": {"widthCm": 200, "heightCm": 100},
             "layers": )" +
         layers + extra + "}";
}

// A transition with every field set and distinct y values, so each field and each y flip can be
// checked. The conversion case below swaps its "false" for a string.
const std::string kRamp = R"({"id": "r1", "name": "Ramp", "fromLayer": "ground", "toLayer": "deck",
    "from": {"startX": 10, "startY": 20, "endX": 30, "endY": 40},
    "to": {"startX": 50, "startY": 60, "endX": 70, "endY": 80}, "bidirectional": false, "widthCm": 12.5})";

// Segment y values are flipped against the 100 cm table height. The deck wall's startY 2 comes out
// as 100 - 2 = 98, and the ground line from y 0 to 100 comes out as start_y 100 and end_y 0. A
// "lines" that is null or an object gives a layer without segments.
TEST(FtmapReaderTest, LayersKeepIdNameHeightAndOwnSegments) {
  const WorldMap map = FtmapReader::readDocument(v2(R"([
      {"id": "deck", "zCm": 8.5, "lines": [
        {"kind": "wall", "startX": 1, "startY": 2, "endX": 3, "endY": 4, "widthCm": 5}]},
      {"id": "ground", "name": "Floor", "lines": [
        {"kind": "line", "startX": 10, "startY": 0, "endX": 10, "endY": 100, "widthCm": 2}]},
      {"lines": null},
      {"id": "ground", "lines": {"kind": "line"}}])"));
  ASSERT_EQ(map.layers().size(), 4u);
  EXPECT_EQ(map.layers()[0].id, "deck");
  // The deck layer has no "name", so its name falls back to its id; "Floor" below shows that a
  // given name wins.
  EXPECT_EQ(map.layers()[0].name, "deck");  // the name defaults to the id
  EXPECT_EQ(map.layers()[0].zCm, 8.5f);
  EXPECT_EQ(map.layers()[0].segments[0].kind, MapSegment::WALL);
  EXPECT_EQ(map.layers()[0].segments[0].start_y, 98.0f);
  EXPECT_EQ(map.layers()[1].name, "Floor");
  // zCm defaults to 0 when a layer omits it.
  EXPECT_EQ(map.layers()[1].zCm, 0.0f);
  // A layer without an id keeps an empty id and an empty name, since the name falls back to that
  // empty id.
  EXPECT_EQ(map.layers()[2].id, "");
  EXPECT_EQ(map.layers()[2].name, "");
  EXPECT_TRUE(map.layers()[2].segments.empty());
  EXPECT_TRUE(map.layers()[3].segments.empty());
  // The flat list is the first "ground" layer's, flipped into the map frame.
  ASSERT_EQ(map.segments().size(), 1u);
  EXPECT_EQ(map.segments()[0].start_y, 100.0f);
  EXPECT_EQ(map.segments()[0].end_y, 0.0f);
  // layerIndex finds the first layer with the id: the duplicate "ground" at index 3 is not
  // returned. The empty id finds the unnamed layer at index 2.
  EXPECT_EQ(map.layerIndex("ground"), 1);
  EXPECT_EQ(map.layerIndex(""), 2);
  EXPECT_TRUE(map.transitions().empty());
}

// Without a "ground" layer the flat segment list comes from the first layer, and
// layerIndex("ground") gives -1. An empty layers array leaves the map with no layers.
TEST(FtmapReaderTest, WithoutGroundTheFirstLayerIsTheBase) {
  const WorldMap map = FtmapReader::readDocument(v2(R"([
      {"id": "a", "lines": [{"kind": "line", "startX": 0, "startY": 0, "endX": 1, "endY": 1, "widthCm": 1}]},
      {"id": "b"}])"));
  EXPECT_EQ(map.segments().size(), 1u);
  EXPECT_EQ(map.layerIndex("ground"), -1);
  EXPECT_TRUE(FtmapReader::readDocument(v2("[]")).layers().empty());
}

// Transition edges flip y by the 100 cm table height and keep x. For example, from.startY 20
// becomes 80, from.endY 40 becomes 60, and the "to" edge's 60 and 80 become 40 and 20. The second
// transition leaves out id, name, bidirectional and widthCm, and names a layer that does not
// exist.
TEST(FtmapReaderTest, TransitionsAreFlippedAndTakeTheirDefaults) {
  const WorldMap map = FtmapReader::readDocument(v2(R"([{"id": "ground"}, {"id": "deck"}])",
      R"(, "transitions": [)" + kRamp + R"(, {"fromLayer": "deck", "toLayer": "nowhere",
        "from": {"startX": 0, "startY": 0, "endX": 0, "endY": 0},
        "to": {"startX": 0, "startY": 0, "endX": 0, "endY": 0}}])"));
  ASSERT_EQ(map.transitions().size(), 2u);
  const LayerTransition& ramp = map.transitions()[0];
  EXPECT_EQ(ramp.id, "r1");
  EXPECT_EQ(ramp.name, "Ramp");
  EXPECT_EQ(ramp.fromLayer, "ground");
  EXPECT_EQ(ramp.toLayer, "deck");
  EXPECT_EQ(ramp.from.startX, 10.0f);
  EXPECT_EQ(ramp.from.startY, 80.0f);
  EXPECT_EQ(ramp.from.endX, 30.0f);
  EXPECT_EQ(ramp.from.endY, 60.0f);
  EXPECT_EQ(ramp.to.startY, 40.0f);
  EXPECT_EQ(ramp.to.endY, 20.0f);
  EXPECT_FALSE(ramp.bidirectional);
  EXPECT_EQ(ramp.widthCm, 12.5f);
  const LayerTransition& plain = map.transitions()[1];
  EXPECT_EQ(plain.id, "");
  // The omitted fields default to empty, empty, true and 0. A toLayer that names no layer is kept
  // as written.
  EXPECT_EQ(plain.name, "");  // unlike a layer's, a ramp's name has no fallback
  EXPECT_EQ(plain.toLayer, "nowhere");
  EXPECT_TRUE(plain.bidirectional);
  EXPECT_EQ(plain.widthCm, 0.0f);
  // Its from.startY of 0 flips to 100 - 0 = 100.
  EXPECT_EQ(plain.from.startY, 100.0f);
}

// A missing "transitions" key, an object and null all give an empty transition list instead of an
// error.
TEST(FtmapReaderTest, TransitionsThatAreNoArrayAreIgnored) {
  for (const char* transitions : {"", R"(, "transitions": {"a": 1})", R"(, "transitions": null)"}) {
    EXPECT_TRUE(FtmapReader::readDocument(v2(R"([{"id": "ground"}])", transitions)).transitions().empty());
  }
}

// Version 1 gets one fixed ground layer with id "ground", name "Ground" and zCm 0. Its "layers"
// value of 7 and its transitions array are not read.
TEST(FtmapReaderTest, VersionOneIgnoresLayersAndTransitions) {
  const WorldMap map = FtmapReader::readDocument(R"({"format": "flowchart-table-map", "version": 1,
      "table": {"widthCm": 10, "heightCm": 5}, "layers": 7, "transitions": [1]})");
  ASSERT_EQ(map.layers().size(), 1u);
  EXPECT_EQ(map.layers()[0].id, "ground");
  EXPECT_EQ(map.layers()[0].name, "Ground");
  EXPECT_EQ(map.layers()[0].zCm, 0.0f);
  EXPECT_TRUE(map.transitions().empty());
}

// Documents that get past the table check and then fail inside the YAML library.
struct LibraryFailure {
  const char* name;
  std::string document;
};

// Each document makes yaml-cpp throw while it is read. The prefix of the case name says which
// library exception type is expected.
class FtmapReaderLibraryFailureTest : public ::testing::TestWithParam<LibraryFailure> {};

// parseFtmap must let the library's exception through unwrapped. The map read beforehand (200 by
// 100 table, one "keep" layer with one segment) must be left exactly as it was, so a failed parse
// replaces nothing.
TEST_P(FtmapReaderLibraryFailureTest, PassesUnwrappedAndKeepsTheMap) {
  WorldMap map = FtmapReader::readDocument(v2(R"([{"id": "keep", "lines": [
      {"kind": "line", "startX": 1, "startY": 2, "endX": 3, "endY": 4, "widthCm": 5}]}])"));
  const std::string& document = GetParam().document;
  const std::string name = GetParam().name;
  try {
    map.parseFtmap(document);
    FAIL() << "no exception";
  } catch (const FtmapParseError& error) {
    FAIL() << "wrapped: " << error.what();
  } catch (const YAML::InvalidNode& error) {
    EXPECT_EQ(name.rfind("missing", 0), 0u) << error.what();
  } catch (const YAML::BadSubscript& error) {
    EXPECT_EQ(name.rfind("subscript", 0), 0u) << error.what();
  } catch (const YAML::BadConversion& error) {
    EXPECT_EQ(name.rfind("conversion", 0), 0u) << error.what();
  }
  EXPECT_EQ(map.tableWidthCm(), 200.0f);
  EXPECT_EQ(map.tableHeightCm(), 100.0f);
  ASSERT_EQ(map.layers().size(), 1u);
  EXPECT_EQ(map.layers()[0].id, "keep");
  EXPECT_EQ(map.segments().size(), 1u);
}

// Left open on purpose: each use appends the table, any other keys and its own closing brace.
const std::string kV1Head = R"({"format": "flowchart-table-map", "version": 1, )";
const std::string kTable = R"("table": {"widthCm": 10, "heightCm": 5})";

INSTANTIATE_TEST_SUITE_P(
    Documents, FtmapReaderLibraryFailureTest,
    ::testing::Values(
        LibraryFailure{"missing_width", kV1Head + R"("table": {"heightCm": 5}})"},
        LibraryFailure{"missing_height", kV1Head + R"("table": {"widthCm": 5}})"},
        LibraryFailure{"missing_segment_key",
                       kV1Head + kTable + R"(, "lines": [{"kind": "wall", "startX": 1, "startY": 2, "endX": 3}]})"},
        LibraryFailure{"missing_kind", kV1Head + kTable + R"(, "lines": [{"startX": 1}]})"},
        LibraryFailure{"missing_ramp_edge",
                       v2(R"([{"id": "ground"}])", R"(, "transitions": [{"fromLayer": "a", "toLayer": "b"}])")},
        LibraryFailure{"subscript_scalar_ramp", v2(R"([{"id": "ground"}])", R"(, "transitions": ["ramp"])")},
        LibraryFailure{"conversion_version", R"({"format": "flowchart-table-map", "version": 2.0})"},
        LibraryFailure{"conversion_width", kV1Head + R"("table": {"widthCm": "wide", "heightCm": 5}})"},
        LibraryFailure{"conversion_kind", kV1Head + kTable + R"(, "lines": [{"kind": [1]}]})"},
        LibraryFailure{"conversion_bidirectional",
                       v2(R"([{"id": "ground"}])", R"(, "transitions": [)" +
                                                      std::string(kRamp).replace(kRamp.find("false"), 5, "\"sure\"") +
                                                      "]")}),
    [](const ::testing::TestParamInfo<LibraryFailure>& info) { return std::string(info.param.name); });

// The dict tuples hold the same values as the version-1 document's lines, in the order of its
// keys. Both maps must therefore end up with equal segments, flipped alike, in a single ground
// layer with the same table size.
TEST(FtmapReaderTest, LoadFromDictMatchesTheVersionOneDocument) {
  WorldMap fromDict;
  fromDict.loadFromDict(200, 100, {{"line", 0, 10, 100, 10, 2}, {"wall", 5, 0, 5, 100, 3}});
  const WorldMap fromText = FtmapReader::readDocument(kV1Head + R"("table": {"widthCm": 200, "heightCm": 100},
      "lines": [{"kind": "line", "startX": 0, "startY": 10, "endX": 100, "endY": 10, "widthCm": 2},
                {"kind": "wall", "startX": 5, "startY": 0, "endX": 5, "endY": 100, "widthCm": 3}]})");
  ASSERT_EQ(fromDict.segments().size(), fromText.segments().size());
  for (std::size_t i = 0; i < fromDict.segments().size(); ++i) {
    const MapSegment& a = fromDict.segments()[i];
    const MapSegment& b = fromText.segments()[i];
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.start_x, b.start_x);
    EXPECT_EQ(a.start_y, b.start_y);
    EXPECT_EQ(a.end_x, b.end_x);
    EXPECT_EQ(a.end_y, b.end_y);
    EXPECT_EQ(a.width_cm, b.width_cm);
  }
  ASSERT_EQ(fromDict.layers().size(), 1u);
  EXPECT_EQ(fromDict.layers()[0].id, "ground");
  EXPECT_EQ(fromDict.layers()[0].segments.size(), 2u);
  EXPECT_EQ(fromDict.tableWidthCm(), fromText.tableWidthCm());
  EXPECT_EQ(fromDict.tableHeightCm(), fromText.tableHeightCm());
}

// "Wall" with a capital W is not an accepted kind, so loadFromDict throws FtmapParseError after an
// earlier valid segment. The 30 by 40 table, the single added segment and the empty layer list
// must all survive.
TEST(FtmapReaderTest, LoadFromDictWithABadKindKeepsTheMap) {
  WorldMap map;
  map.setTable(30, 40);
  map.addSegment(MapSegment{});
  EXPECT_THROW(map.loadFromDict(200, 100, {{"line", 0, 0, 1, 1, 1}, {"Wall", 0, 0, 1, 1, 1}}), FtmapParseError);
  EXPECT_EQ(map.tableWidthCm(), 30.0f);
  EXPECT_EQ(map.tableHeightCm(), 40.0f);
  EXPECT_EQ(map.segments().size(), 1u);
  EXPECT_TRUE(map.layers().empty());
}

// 100000 unclosed brackets, or 100000 nested mappings, must be refused with the reader's own
// FtmapParseError and its "ftmap parse error: " prefix, not with a YAML library exception.
TEST(FtmapReaderTest, DeepNestingIsRefusedBeforeTheParser) {
  for (const std::string& open : {std::string("["), std::string("{\"a\": ")}) {
    std::string text;
    for (int i = 0; i < 100000; ++i) {
      text += open;
    }
    try {
      FtmapReader::readDocument(text);
      FAIL() << "no exception";
    } catch (const FtmapParseError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("ftmap parse error: ", 0), 0u) << error.what();
    }
  }
}

// Runs of kMaxNestingDepth + 50 brackets sit in a comment, a double-quoted string and a
// single-quoted string. The depth count must skip all three, so the document loads and keeps its
// 10 cm width.
TEST(FtmapReaderTest, BracketsInsideStringsAndCommentsDoNotCount) {
  const std::string many(FtmapReader::kMaxNestingDepth + 50, '[');
  const WorldMap map = FtmapReader::readDocument("# " + many + "\n" + kV1Head + R"("note": ")" + many +
                                                 R"(", "other": ')" + many + "', " + kTable + "}");
  EXPECT_EQ(map.tableWidthCm(), 10.0f);
}

// Each name like "deck[3 {upper" is a plain block scalar. There are kMaxNestingDepth + 5 of them,
// enough to pass the limit if those brackets were counted, yet every layer loads and keeps its
// name unchanged.
TEST(FtmapReaderTest, BracketsInsidePlainScalarsDoNotCount) {
  // Block-style layers whose names hold brackets, more of them than the depth limit.
  std::string text = "format: flowchart-table-map\nversion: 2\ntable: {widthCm: 10, heightCm: 5}\nlayers:\n";
  const int count = FtmapReader::kMaxNestingDepth + 5;
  for (int i = 0; i < count; ++i) {
    text += "  - id: deck" + std::to_string(i) + "\n    name: deck[" + std::to_string(i) + " {upper\n";
  }
  const WorldMap map = FtmapReader::readDocument(text);
  ASSERT_EQ(map.layers().size(), static_cast<std::size_t>(count));
  EXPECT_EQ(map.layers()[3].name, "deck[3 {upper");
}

// Flow collections after plain text, an anchor, a tag, a comment or a quote
// inside a plain scalar nest all the same.
struct NestingPrefix {
  const char* name;
  const char* text;
};

class FtmapReaderNestingTest : public ::testing::TestWithParam<NestingPrefix> {};

// Each prefix ends where a value may begin, so the 100000 brackets after it open real flow
// collections. They must still be counted and produce the exact "nested too deeply" message.
TEST_P(FtmapReaderNestingTest, DeepFlowCollectionsAfterPlainTextAreRefused) {
  try {
    FtmapReader::readDocument(GetParam().text + std::string(100000, '['));
    FAIL() << "no exception";
  } catch (const FtmapParseError& error) {
    EXPECT_STREQ(error.what(), "ftmap parse error: document nested too deeply");
  }
}

// For example, in "x: it 's\ny: " the apostrophe inside plain text opens no quoted string, so the
// brackets after the next key still count. The same holds after an anchor, a tag, a comment and a
// stray double quote.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, FtmapReaderNestingTest,
    ::testing::Values(NestingPrefix{"anchor", "x: &anchor "}, NestingPrefix{"tag", "x: !!seq "},
                      NestingPrefix{"next_line", "name: deck\ny: "}, NestingPrefix{"next_entry", "- deck\n- "},
                      NestingPrefix{"after_comment", "x: deck # [\ny: "},
                      NestingPrefix{"after_double_quote_in_text", "x: a \"quote\ny: "},
                      NestingPrefix{"after_single_quote_in_text", "x: it 's\ny: "}),
    [](const ::testing::TestParamInfo<NestingPrefix>& info) { return std::string(info.param.name); });

// A directory and a missing file both fail loadFtmap with "cannot open ftmap file: " followed by
// the path. The 1 by 2 table set beforehand must stay unchanged.
TEST(FtmapReaderTest, FilesThatCannotBeReadNameThePath) {
  const std::filesystem::path directory = std::filesystem::temp_directory_path();
  for (const std::filesystem::path& path : {directory, directory / "tarvio-no-such-file.ftmap"}) {
    WorldMap map;
    map.setTable(1, 2);
    try {
      map.loadFtmap(path);
      FAIL() << "no exception";
    } catch (const FtmapParseError& error) {
      EXPECT_EQ(std::string(error.what()), "cannot open ftmap file: " + path.string());
    }
    EXPECT_EQ(map.tableWidthCm(), 1.0f);
  }
}

}  // namespace
