#include <libtvo/calibration/CalibrationStore.h>

#include "../support/FileSizeLimit.h"
#include "../support/TemporaryWorkingDirectory.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using libtvo::calibration_store::CalibrationStore;
using libtvo::calibration_store::CalibrationType;
using tarvio::testing::FileSizeLimit;

constexpr const char* kFile = "tarvio.calibration.yml";

// Each test runs in its own empty working directory: the store's path is relative.
class CalibrationStoreTest : public ::testing::Test {
 protected:
  static void write(const fs::path& path, const std::string& text) { tarvio::testing::writeText(path, text); }
  static std::string read(const fs::path& path) { return tarvio::testing::readText(path); }
  static std::vector<std::string> directoryEntries() { return tarvio::testing::entriesOf("."); }

  tarvio::testing::TemporaryWorkingDirectory workingDirectory;
  CalibrationStore& store = CalibrationStore::instance();
};

TEST_F(CalibrationStoreTest, MissingFileReadsAsEmpty) {
  EXPECT_FALSE(store.doesFileExist());
  EXPECT_FALSE(store.hasReadings(CalibrationType::IR, "default_port0"));
  EXPECT_EQ(store.getReadings(CalibrationType::IR, "default_port0"), (std::vector<float>{0, 0}));
  EXPECT_TRUE(store.getSetNames(CalibrationType::IR).empty());
  EXPECT_FALSE(fs::exists(kFile)) << "reading must not create the file";
}

TEST_F(CalibrationStoreTest, FirstWriteCreatesTheDocument) {
  store.storeReading(900, 100, CalibrationType::IR, "default_port0");

  const YAML::Node set = YAML::LoadFile(kFile)["root"]["ir-calibration"]["default_port0"];
  ASSERT_TRUE(set.IsMap());
  auto key = set.begin();
  EXPECT_EQ(key->first.as<std::string>(), "white_tresh");
  EXPECT_EQ(key->second.as<float>(), 100);
  ++key;
  EXPECT_EQ(key->first.as<std::string>(), "black_tresh");
  EXPECT_EQ(key->second.as<float>(), 900);
  EXPECT_TRUE(store.hasReadings(CalibrationType::IR, "default_port0"));
  EXPECT_EQ(store.getReadings(CalibrationType::IR, "default_port0"), (std::vector<float>{100, 900}));
}

TEST_F(CalibrationStoreTest, EmptyFileReadsAsMissingAndIsFilledByTheFirstWrite) {
  write(kFile, "");
  EXPECT_TRUE(store.doesFileExist());
  EXPECT_FALSE(store.hasReadings(CalibrationType::IR, "default_port0"));
  EXPECT_EQ(store.getReadings(CalibrationType::IR, "default_port0"), (std::vector<float>{0, 0}));
  EXPECT_TRUE(store.getSetNames(CalibrationType::IR).empty());

  store.storeReading(880.5F, 120.25F, CalibrationType::IR, "left");
  EXPECT_EQ(store.getReadings(CalibrationType::IR, "left"), (std::vector<float>{120.25F, 880.5F}));
}

TEST_F(CalibrationStoreTest, LegacyLayoutReadsAsDefaultSetAndMigratesOnWrite) {
  const std::string legacy = "root:\n  ir-calibration:\n    white_tresh: 120\n    black_tresh: 880\n";
  write(kFile, legacy);

  EXPECT_TRUE(store.hasReadings(CalibrationType::IR, "default"));
  EXPECT_EQ(store.getReadings(CalibrationType::IR, "default"), (std::vector<float>{120, 880}));
  EXPECT_EQ(store.getSetNames(CalibrationType::IR), std::vector<std::string>{"default"});
  EXPECT_EQ(read(kFile), legacy) << "reads migrate in memory only";

  store.storeReading(700, 300, CalibrationType::IR, "default_port1");
  const YAML::Node kind = YAML::LoadFile(kFile)["root"]["ir-calibration"];
  EXPECT_FALSE(kind["white_tresh"]);
  EXPECT_FALSE(kind["black_tresh"]);
  EXPECT_EQ(kind["default"]["white_tresh"].as<float>(), 120);
  EXPECT_EQ(kind["default"]["black_tresh"].as<float>(), 880);
  EXPECT_EQ(store.getSetNames(CalibrationType::IR), (std::vector<std::string>{"default", "default_port1"}));
}

// The migration writes the legacy pair into the "default" set, whose white
// threshold another set shares: it gets a node of its own, for reads and writes.
TEST_F(CalibrationStoreTest, LegacyMigrationLeavesAThresholdItSharesWithAnotherSet) {
  write(kFile,
        "root: {ir-calibration: {white_tresh: 120, black_tresh: 880, default: {white_tresh: &w 5, black_tresh: 6},"
        " t: {white_tresh: *w, black_tresh: 7}}}\n");
  EXPECT_EQ(store.getReadings(CalibrationType::IR, "default"), (std::vector<float>{120, 880}));
  EXPECT_EQ(store.getReadings(CalibrationType::IR, "t"), (std::vector<float>{5, 7}));

  store.storeReading(900, 100, CalibrationType::IR, "s");
  EXPECT_EQ(read(kFile),
            "root:\n"
            "  ir-calibration:\n"
            "    default:\n"
            "      white_tresh: 120\n"
            "      black_tresh: 880\n"
            "    t:\n"
            "      white_tresh: 5\n"
            "      black_tresh: 7\n"
            "    s:\n"
            "      white_tresh: 100\n"
            "      black_tresh: 900\n");
}

TEST_F(CalibrationStoreTest, WritesKeepOtherSetsAndUnrelatedKeys) {
  write(kFile,
        "owner: team-7\n"
        "root:\n"
        "  cam-calibration:\n"
        "    exposure: 12\n"
        "  ir-calibration:\n"
        "    version: 3\n"
        "    table1_port0:\n"
        "      white_tresh: 150\n"
        "      black_tresh: 850\n"
        "      note: kept\n");

  store.storeReading(910, 90, CalibrationType::IR, "table2_port0");
  store.storeReading(800, 200, CalibrationType::IR, "table1_port0");

  const YAML::Node document = YAML::LoadFile(kFile);
  EXPECT_EQ(document["owner"].as<std::string>(), "team-7");
  EXPECT_EQ(document["root"]["cam-calibration"]["exposure"].as<int>(), 12);
  EXPECT_EQ(document["root"]["ir-calibration"]["version"].as<int>(), 3);
  EXPECT_EQ(document["root"]["ir-calibration"]["table1_port0"]["note"].as<std::string>(), "kept");
  EXPECT_EQ(store.getReadings(CalibrationType::IR, "table1_port0"), (std::vector<float>{200, 800}));
  EXPECT_EQ(store.getReadings(CalibrationType::IR, "table2_port0"), (std::vector<float>{90, 910}));
  // The scalar entry is no set; the overwritten set keeps its place.
  EXPECT_EQ(store.getSetNames(CalibrationType::IR),
            (std::vector<std::string>{"table1_port0", "table2_port0"}));
  EXPECT_TRUE(store.getSetNames(CalibrationType::CAM).empty());
  EXPECT_FALSE(store.hasReadings(CalibrationType::IR, "absent"));
  EXPECT_EQ(store.getReadings(CalibrationType::IR, "absent"), (std::vector<float>{0, 0}));
}

TEST_F(CalibrationStoreTest, KindsAreKeptApart) {
  store.storeReading(2, 1, CalibrationType::CAM, "front");
  store.storeReading(4, 3, static_cast<CalibrationType>(7), "front");
  EXPECT_FALSE(store.hasReadings(CalibrationType::IR, "front"));
  EXPECT_EQ(store.getReadings(CalibrationType::CAM, "front"), (std::vector<float>{1, 2}));
  const YAML::Node root = YAML::LoadFile(kFile)["root"];
  EXPECT_EQ(root["unknown-calibration"]["front"]["black_tresh"].as<float>(), 4);
}

TEST_F(CalibrationStoreTest, SetWithOneThresholdIsNoReading) {
  write(kFile, "root:\n  ir-calibration:\n    half:\n      white_tresh: 10\n");
  EXPECT_FALSE(store.hasReadings(CalibrationType::IR, "half"));
  EXPECT_THROW(store.getReadings(CalibrationType::IR, "half"), YAML::Exception);
}

// A stored text with braces reaches the log as an argument: the only error left
// is the conversion of a text that is no number.
TEST_F(CalibrationStoreTest, StoredTextWithBracesIsLoggedVerbatim) {
  for (const std::string text : {"'{'", "'{}'", "'{0:d}'"}) {
    write(kFile, "root:\n  ir-calibration:\n    s:\n      white_tresh: " + text + "\n      black_tresh: 1\n");
    EXPECT_THROW(store.getReadings(CalibrationType::IR, "s"), YAML::BadConversion) << text;
  }
}

struct MalformedCase {
  const char* name;
  const char* text;
};

class MalformedFileTest : public CalibrationStoreTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedFileTest, EveryOperationThrowsAndTheFileStaysUntouched) {
  write(kFile, GetParam().text);
  EXPECT_THROW(store.storeReading(900, 100, CalibrationType::IR, "s"), std::runtime_error);
  EXPECT_THROW(store.getReadings(CalibrationType::IR, "s"), std::runtime_error);
  EXPECT_EQ(read(kFile), GetParam().text);
  EXPECT_EQ(directoryEntries(), std::vector<std::string>{kFile});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedFileTest,
    ::testing::Values(MalformedCase{"BrokenSyntax", "root: [unclosed\n"},
                      MalformedCase{"DocumentIsASequence", "- a\n- b\n"},
                      MalformedCase{"RootIsASequence", "root: [1, 2]\n"},
                      MalformedCase{"KindIsAScalar", "root:\n  ir-calibration: 5\n"},
                      MalformedCase{"LegacyThresholdIsNoNumber",
                                    "root:\n  ir-calibration:\n    white_tresh: x\n    black_tresh: 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A rewrite writes one document: it refuses a file of several instead of keeping
// only the first. Reads take the first. In a stray comma yaml-cpp finds empty
// documents without end, and a second document that is malformed is a document
// all the same.
TEST_F(CalibrationStoreTest, FileOfSeveralDocumentsIsRefusedAndKeptWhole) {
  for (const std::string text :
       {",a: 1\n", "a: 'x'\n---\nb: 'y'\n", "root: {ir-calibration: {s: {white_tresh: 1, black_tresh: 2}}}\n---\n",
        "root: {ir-calibration: {s: {white_tresh: 1, black_tresh: 2}}}\n---\nnotes: [unclosed\n"}) {
    write(kFile, text);
    try {
      store.storeReading(900, 100, CalibrationType::IR, "s");
      ADD_FAILURE() << "expected std::runtime_error: " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(),
                   "Cannot write the calibration file './tarvio.calibration.yml': it holds more than one YAML "
                   "document, and the store writes only one");
    }
    EXPECT_EQ(read(kFile), text);
    EXPECT_EQ(directoryEntries(), std::vector<std::string>{kFile});
  }
  EXPECT_EQ(store.getReadings(CalibrationType::IR, "s"), (std::vector<float>{1, 2}));
}

struct OneDocumentCase {
  std::string name;
  std::string text;
};

class OneDocumentTest : public CalibrationStoreTest, public ::testing::WithParamInterface<OneDocumentCase> {};

// The markers, directives and encodings of a single document make no second one.
TEST_P(OneDocumentTest, IsStored) {
  write(kFile, GetParam().text);
  store.storeReading(900, 100, CalibrationType::IR, "s");
  EXPECT_EQ(read(kFile),
            "root:\n"
            "  ir-calibration:\n"
            "    t:\n"
            "      white_tresh: 1\n"
            "      black_tresh: 2\n"
            "    s:\n"
            "      white_tresh: 100\n"
            "      black_tresh: 900\n");
}

const std::string kOneSet = "root: {ir-calibration: {t: {white_tresh: 1, black_tresh: 2}}}\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, OneDocumentTest,
    ::testing::Values(OneDocumentCase{"StartMarker", "---\n" + kOneSet},
                      OneDocumentCase{"EndMarker", kOneSet + "...\n"},
                      OneDocumentCase{"CommentAfterTheEndMarker", kOneSet + "...\n# calibrated on table 2\n"},
                      OneDocumentCase{"VersionDirective", "%YAML 1.2\n---\n" + kOneSet},
                      OneDocumentCase{"ByteOrderMark", "\xef\xbb\xbf" + kOneSet},
                      OneDocumentCase{"CarriageReturnLineEnds",
                                      "root:\r\n  ir-calibration:\r\n    t:\r\n      white_tresh: 1\r\n"
                                      "      black_tresh: 2\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CalibrationStoreTest, SymbolicLinkKeepsPointingAtTheReplacedFile) {
  fs::create_directory("real");
  write("real/calibration.yml", "root: {}\n");
  fs::create_symlink("real/calibration.yml", kFile);

  store.storeReading(900, 100, CalibrationType::IR, "default_port2");

  EXPECT_TRUE(fs::is_symlink(kFile));
  EXPECT_EQ(fs::read_symlink(kFile), "real/calibration.yml");
  EXPECT_EQ(YAML::LoadFile("real/calibration.yml")["root"]["ir-calibration"]["default_port2"]["black_tresh"]
                .as<float>(),
            900);
  EXPECT_EQ(tarvio::testing::entriesOf("real"), std::vector<std::string>{"calibration.yml"});
}

TEST_F(CalibrationStoreTest, RewriteKeepsThePermissions) {
  write(kFile, "root: {}\n");
  fs::permissions(kFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  store.storeReading(900, 100, CalibrationType::IR, "s");
  EXPECT_EQ(fs::status(kFile).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(CalibrationStoreTest, FailedWriteThrowsAndLeavesTheOldFile) {
  store.storeReading(900, 100, CalibrationType::IR, "default_port0");
  const std::string before = read(kFile);
  {
    FileSizeLimit limit(8);
    try {
      store.storeReading(800, 200, CalibrationType::IR, "default_port1");
      FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("Cannot write the calibration file"), std::string::npos)
          << error.what();
    }
  }
  EXPECT_EQ(read(kFile), before);
  EXPECT_EQ(directoryEntries(), std::vector<std::string>{kFile}) << "no temporary file left behind";
}

TEST_F(CalibrationStoreTest, LinkIntoMissingDirectoryCannotBeWritten) {
  fs::create_symlink("missing/calibration.yml", kFile);
  EXPECT_FALSE(store.doesFileExist());
  EXPECT_THROW(store.storeReading(900, 100, CalibrationType::IR, "s"), std::runtime_error);
  EXPECT_FALSE(fs::exists("missing"));
}

struct ReadBackCase {
  const char* name;
  const char* text;
  const char* refusal;  // why the store refuses the write; none: it stores
};

class ReadBackTest : public CalibrationStoreTest, public ::testing::WithParamInterface<ReadBackCase> {
 protected:
  // The readings of every set of every kind but the one stored; none for a set
  // whose reading throws.
  std::vector<std::tuple<CalibrationType, std::string, std::vector<float>>> otherSets() const {
    std::vector<std::tuple<CalibrationType, std::string, std::vector<float>>> sets;
    for (const CalibrationType kind : {CalibrationType::IR, CalibrationType::CAM, static_cast<CalibrationType>(7)}) {
      for (const std::string& set : store.getSetNames(kind)) {
        if (kind != CalibrationType::IR || set != "s") {
          std::vector<float> readings;
          try {
            readings = store.getReadings(kind, set);
          } catch (const YAML::Exception&) {
          }
          sets.emplace_back(kind, set, readings);
        }
      }
    }
    return sets;
  }
};

// The store writes only a text that it reads back holding the set just stored.
// yaml-cpp writes a tagged or anchored collection used as a key on a line of its
// own, which no reader takes for a mapping key (the document is no mapping), and
// after a tagged empty mapping as a key it writes the next key so that it is
// lost: the store would write a file that every later read refuses, or one
// without the set. It refuses the write instead and keeps the old file. A set or
// thresholds that other places share are written through copies of their own,
// and read back as stored. Either way every other set keeps its readings.
TEST_P(ReadBackTest, StoresOnlyWhatReadsBackAndKeepsTheOtherSets) {
  write(kFile, GetParam().text);
  const auto before = otherSets();
  if (GetParam().refusal == nullptr) {
    store.storeReading(900, 100, CalibrationType::IR, "s");
    EXPECT_EQ(store.getReadings(CalibrationType::IR, "s"), (std::vector<float>{100, 900}));
  } else {
    try {
      store.storeReading(900, 100, CalibrationType::IR, "s");
      FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind("Cannot write the calibration file './tarvio.calibration.yml': its new content "
                              "would not read back (",
                              0),
                0U)
          << message;
      EXPECT_NE(message.find(GetParam().refusal), std::string::npos) << message;
    }
    EXPECT_EQ(read(kFile), GetParam().text);
    EXPECT_EQ(store.getReadings(CalibrationType::IR, "s"), (std::vector<float>{1, 2}));
  }
  EXPECT_EQ(directoryEntries(), std::vector<std::string>{kFile}) << "no temporary file left behind";
  EXPECT_EQ(otherSets(), before);
}

constexpr const char* kNoMapping = "the document is not a mapping";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBackTest,
    ::testing::Values(ReadBackCase{"TaggedFlowSequenceAsKey",
                                   "? !t [a]\n"
                                   ": 1\n"
                                   "root: {ir-calibration: {s: {white_tresh: 1, black_tresh: 2}}}\n",
                                   kNoMapping},
                      ReadBackCase{"AnchoredEmptySequenceAsKey",
                                   "? &e []\n"
                                   ": *e\n"
                                   "root: {ir-calibration: {s: {white_tresh: 1, black_tresh: 2}}}\n",
                                   kNoMapping},
                      ReadBackCase{"TaggedEmptyMappingAsKey",
                                   "? !t {}\n"
                                   ": 1\n"
                                   "root: {ir-calibration: {s: {white_tresh: 1, black_tresh: 2}, t: {white_tresh: 3, "
                                   "black_tresh: 4}}}\n",
                                   "the set \"s\" is not found with both thresholds"},
                      // yaml-cpp writes a byte that is no UTF-8 character as a
                      // replacement character: the first set would take the second's name.
                      ReadBackCase{"KeyThatReadsBackAsAnother",
                                   "root:\n"
                                   "  ir-calibration:\n"
                                   "    s: {white_tresh: 1, black_tresh: 2}\n"
                                   "    \"t\xff\\x17\": {white_tresh: 3, black_tresh: 4}\n"
                                   "    \"t\\ufffd\\x17\": {white_tresh: 5, black_tresh: 6}\n",
                                   "the set \"t\\xef\\xbf\\xbd\\x17\" reads back as white 3 and black 4, not 5 and 6"},
                      // A read finds the first key of a name, here a scalar that
                      // is no set: the set under the second key has no readings to keep.
                      ReadBackCase{"NameOfASetGivenFirstToAScalar",
                                   "root: {ir-calibration: {s: {white_tresh: 1, black_tresh: 2}, t: 5,"
                                   " t: {white_tresh: 3, black_tresh: 4}}}\n",
                                   nullptr},
                      ReadBackCase{"SetSharedWithOtherSetsAndKinds",
                                   "shared: &S {white_tresh: 1, black_tresh: 2}\n"
                                   "root: {ir-calibration: {s: *S, t: *S}, cam-calibration: {s: *S}}\n",
                                   nullptr},
                      ReadBackCase{"ThresholdsSharingOneNode",
                                   "root:\n"
                                   "  ir-calibration: &K {s: {white_tresh: &w 1, black_tresh: *w}, t: {white_tresh: *w, "
                                   "black_tresh: 3}}\n"
                                   "  cam-calibration: *K\n",
                                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The read-back check compares as the store reads: every float, NaN and the
// infinities included, is stored.
TEST_F(CalibrationStoreTest, ThresholdsOfEveryKindOfFloatAreStoredAndReadBack) {
  using limits = std::numeric_limits<float>;
  const std::vector<float> values{0.0F,         -0.0F,          0.1F,          120.25F,          limits::denorm_min(),
                                  limits::min(), limits::max(), limits::lowest(), limits::infinity(), -limits::infinity(),
                                  limits::quiet_NaN()};
  for (const float value : values) {
    store.storeReading(value, -value, CalibrationType::IR, "s");
    const std::vector<float> readings = store.getReadings(CalibrationType::IR, "s");
    ASSERT_EQ(readings.size(), 2U);
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(readings[0]) && std::isnan(readings[1]));
    } else {
      EXPECT_EQ(readings, (std::vector<float>{-value, value})) << value;
    }
  }
}

struct RewriteCase {
  const char* name;
  const char* before;
  const char* after;
};

class RewriteTest : public CalibrationStoreTest, public ::testing::WithParamInterface<RewriteCase> {};

// Whatever style the loaded file used, the rewrite is block style. Scalars that
// were quoted in the file stay quoted, so that a YAML 1.1 reader still reads
// strings where it read strings; plain ones stay plain.
TEST_P(RewriteTest, IsBlockStyleAndKeepsTheQuotes) {
  write(kFile, GetParam().before);
  store.storeReading(900, 100, CalibrationType::IR, "s");
  EXPECT_EQ(read(kFile), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    BlockStyle, RewriteTest,
    ::testing::Values(
        RewriteCase{"EmptyRoot", "root: {}\n",
                    "root:\n"
                    "  ir-calibration:\n"
                    "    s:\n"
                    "      white_tresh: 100\n"
                    "      black_tresh: 900\n"},
        RewriteCase{"FlowEverywhere",
                    "owner: {team: 7, tags: [a, b]}\n"
                    "root: {cam-calibration: {exposure: 12, modes: [day, night]},"
                    " ir-calibration: {old: {white_tresh: 1, black_tresh: 2}, s: {black_tresh: 5}}}\n",
                    "owner:\n"
                    "  team: 7\n"
                    "  tags:\n"
                    "    - a\n"
                    "    - b\n"
                    "root:\n"
                    "  cam-calibration:\n"
                    "    exposure: 12\n"
                    "    modes:\n"
                    "      - day\n"
                    "      - night\n"
                    "  ir-calibration:\n"
                    "    old:\n"
                    "      white_tresh: 1\n"
                    "      black_tresh: 2\n"
                    "    s:\n"
                    "      black_tresh: 900\n"
                    "      white_tresh: 100\n"},
        RewriteCase{"FlowLegacyLayout", "root: {ir-calibration: {white_tresh: 120, black_tresh: 880}}\n",
                    "root:\n"
                    "  ir-calibration:\n"
                    "    default:\n"
                    "      white_tresh: 120\n"
                    "      black_tresh: 880\n"
                    "    s:\n"
                    "      white_tresh: 100\n"
                    "      black_tresh: 900\n"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    QuotedScalars, RewriteTest,
    ::testing::Values(
        RewriteCase{"ValuesOfOtherKeys",
                    "team: {code: '0x10', ok: 'yes', off: \"off\", number: '012', version: '1.10', empty: '',"
                    " tilde: '~', hex: 0x10, flag: yes, none: ~}\n"
                    "tags: ['a', b, \"no\"]\n"
                    "'quoted key': 1\n"
                    "root: {}\n",
                    "team:\n"
                    "  code: '0x10'\n"
                    "  ok: 'yes'\n"
                    "  off: 'off'\n"
                    "  number: '012'\n"
                    "  version: '1.10'\n"
                    "  empty: ''\n"
                    "  tilde: '~'\n"
                    "  hex: 0x10\n"
                    "  flag: yes\n"
                    "  none: ~\n"
                    "tags:\n"
                    "  - 'a'\n"
                    "  - b\n"
                    "  - 'no'\n"
                    "'quoted key': 1\n"
                    "root:\n"
                    "  ir-calibration:\n"
                    "    s:\n"
                    "      white_tresh: 100\n"
                    "      black_tresh: 900\n"},
        // Double quotes with escapes where single quotes cannot hold the text as it is.
        RewriteCase{"TextsThatNeedEscapes",
                    "notes: {lines: \"a\\nb\", tab: \"a\\tb\", separator: \"a\\u2028b\", control: \"\\x01\","
                    " apostrophe: \"it's\", quote: 'say \"hi\"', accent: \"Z\\u00fcrich\", bom: \"\\ufeff\"}\n",
                    "notes:\n"
                    "  lines: \"a\\nb\"\n"
                    "  tab: \"a\\tb\"\n"
                    "  separator: \"a\\u2028b\"\n"
                    "  control: \"\\x01\"\n"
                    "  apostrophe: 'it''s'\n"
                    "  quote: 'say \"hi\"'\n"
                    "  accent: 'Z\xc3\xbcrich'\n"
                    "  bom: \"\\ufeff\"\n"
                    "root:\n"
                    "  ir-calibration:\n"
                    "    s:\n"
                    "      white_tresh: 100\n"
                    "      black_tresh: 900\n"},
        // A text that needs escapes and ends in a character of several bytes is
        // still read whole, so it keeps its double quotes and escapes.
        RewriteCase{"EscapedTextEndingInAMultiByteCharacter", "tail: \"x\\u2028y\\u00e9\"\n",
                    "tail: \"x\\u2028y\\xe9\"\n"
                    "root:\n"
                    "  ir-calibration:\n"
                    "    s:\n"
                    "      white_tresh: 100\n"
                    "      black_tresh: 900\n"},
        // A carriage return, which yaml-cpp writes raw where it may and then reads
        // as a line break, is kept escaped, and the other quotes stay.
        RewriteCase{"TextEndingInACarriageReturn", "note: \"done\\r\"\nok: 'yes'\ncode: '0x10'\n",
                    "note: \"done\\r\"\n"
                    "ok: 'yes'\n"
                    "code: '0x10'\n"
                    "root:\n"
                    "  ir-calibration:\n"
                    "    s:\n"
                    "      white_tresh: 100\n"
                    "      black_tresh: 900\n"},
        // Anchors, aliases and explicit tags come out as before.
        RewriteCase{"AnchorsAliasesAndTags",
                    "shared: &s 'yes'\n"
                    "again: *s\n"
                    "group: &g {mode: 'on', level: 3, self: *g}\n"
                    "copy: *g\n"
                    "typed: !!int 5\n"
                    "custom: !custom x\n"
                    "string: !!str 012\n",
                    "shared: &1 'yes'\n"
                    "again: *1\n"
                    "group: &2\n"
                    "  mode: 'on'\n"
                    "  level: 3\n"
                    "  self: *2\n"
                    "copy: *2\n"
                    "typed: !<tag:yaml.org,2002:int> 5\n"
                    "custom: !<!custom> x\n"
                    "string: !<tag:yaml.org,2002:str> 012\n"
                    "root:\n"
                    "  ir-calibration:\n"
                    "    s:\n"
                    "      white_tresh: 100\n"
                    "      black_tresh: 900\n"},
        // The set's quoted name stays quoted; the thresholds are the store's own.
        RewriteCase{"QuotedSetNameAndThresholds",
                    "root: {ir-calibration: {'s': {white_tresh: '10', black_tresh: '20', note: 'on'}}}\n",
                    "root:\n"
                    "  ir-calibration:\n"
                    "    's':\n"
                    "      white_tresh: 100\n"
                    "      black_tresh: 900\n"
                    "      note: 'on'\n"},
        // A tagged text that needs escapes keeps its tag, quotes and escapes, and the
        // other quotes stay; a tagged text without them is written as before.
        RewriteCase{"TaggedTexts",
                    "note: !!str \"done\\r\"\n"
                    "ok: 'yes'\n"
                    "code: '0x10'\n"
                    "custom: !t \"a\\u2028b\"\n"
                    "number: !!int \"1\\r\"\n"
                    "verbatim: !<tag:example.com,2025:x> \"\\tx\"\n"
                    "plain: !!str 012\n"
                    "quoted: !!str 'yes'\n",
                    "note: !<tag:yaml.org,2002:str> \"done\\r\"\n"
                    "ok: 'yes'\n"
                    "code: '0x10'\n"
                    "custom: !<!t> \"a\\u2028b\"\n"
                    "number: !<tag:yaml.org,2002:int> \"1\\r\"\n"
                    "verbatim: !<tag:example.com,2025:x> \"\\tx\"\n"
                    "plain: !<tag:yaml.org,2002:str> 012\n"
                    "quoted: !<tag:yaml.org,2002:str> yes\n"
                    "root:\n"
                    "  ir-calibration:\n"
                    "    s:\n"
                    "      white_tresh: 100\n"
                    "      black_tresh: 900\n"},
        // A file that uses the writer's private tag itself is written as before.
        RewriteCase{"PrivateTagInTheFile",
                    "odd: !<tag:tarvio.invalid,2025:quoted> x\n"
                    "ok: 'yes'\n"
                    "root: {}\n",
                    "odd: !<tag:tarvio.invalid,2025:quoted> x\n"
                    "ok: yes\n"
                    "root:\n"
                    "  ir-calibration:\n"
                    "    s:\n"
                    "      white_tresh: 100\n"
                    "      black_tresh: 900\n"},
        // Its number is one past the writer's own table of quoted texts.
        RewriteCase{"PrivateTagWithANumberInTheFile",
                    "odd: !<tag:tarvio.invalid,2025:quoted> 1\n"
                    "ok: 'yes'\n"
                    "root: {}\n",
                    "odd: !<tag:tarvio.invalid,2025:quoted> 1\n"
                    "ok: yes\n"
                    "root:\n"
                    "  ir-calibration:\n"
                    "    s:\n"
                    "      white_tresh: 100\n"
                    "      black_tresh: 900\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// An alias is the anchored node itself: what the store writes gets nodes of its
// own, one level at a time, and every other place keeps its values. What the
// store does not write stays shared, and only the anchors of shared nodes stay.
INSTANTIATE_TEST_SUITE_P(
    SharedNodes, RewriteTest,
    ::testing::Values(RewriteCase{"SetSharedWithAnotherSet",
                                  "shared: &S {white_tresh: 300, black_tresh: 700, note: 'on'}\n"
                                  "root:\n"
                                  "  ir-calibration:\n"
                                  "    s: *S\n"
                                  "    t: *S\n",
                                  "shared: &1\n"
                                  "  white_tresh: 300\n"
                                  "  black_tresh: 700\n"
                                  "  note: &2 'on'\n"
                                  "root:\n"
                                  "  ir-calibration:\n"
                                  "    s:\n"
                                  "      white_tresh: 100\n"
                                  "      black_tresh: 900\n"
                                  "      note: *2\n"
                                  "    t: *1\n"},
                      RewriteCase{"ThresholdAliasingAScalarElsewhere",
                                  "q: &q '5'\n"
                                  "root: {ir-calibration: {s: {white_tresh: *q, black_tresh: 7}}}\n",
                                  "q: '5'\n"
                                  "root:\n"
                                  "  ir-calibration:\n"
                                  "    s:\n"
                                  "      white_tresh: 100\n"
                                  "      black_tresh: 900\n"},
                      RewriteCase{"ThresholdsSharingOneNode",
                                  "root: {ir-calibration: {s: {white_tresh: &w 1, black_tresh: *w}}}\n",
                                  "root:\n"
                                  "  ir-calibration:\n"
                                  "    s:\n"
                                  "      white_tresh: 100\n"
                                  "      black_tresh: 900\n"},
                      // The root is copied, and "backup" keeps the old one.
                      RewriteCase{"RootSharedWithAnotherKey",
                                  "root: &r {ir-calibration: {s: {white_tresh: 1, black_tresh: 2}}}\n"
                                  "backup: *r\n",
                                  "root:\n"
                                  "  ir-calibration:\n"
                                  "    s:\n"
                                  "      white_tresh: 100\n"
                                  "      black_tresh: 900\n"
                                  "backup:\n"
                                  "  ir-calibration:\n"
                                  "    s:\n"
                                  "      white_tresh: 1\n"
                                  "      black_tresh: 2\n"},
                      // The document itself is copied, and "again" keeps the old one.
                      RewriteCase{"DocumentHoldingItself",
                                  "&d {root: {ir-calibration: {s: {white_tresh: 1, black_tresh: 2}}}, again: *d}\n",
                                  "root:\n"
                                  "  ir-calibration:\n"
                                  "    s:\n"
                                  "      white_tresh: 100\n"
                                  "      black_tresh: 900\n"
                                  "again: &1\n"
                                  "  root:\n"
                                  "    ir-calibration:\n"
                                  "      s:\n"
                                  "        white_tresh: 1\n"
                                  "        black_tresh: 2\n"
                                  "  again: *1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Aliases can spell a tree of 2^64 leaves in a few lines; the rewrite visits each
// node once and keeps the aliases.
TEST_F(CalibrationStoreTest, AliasesThatSpellAHugeTreeAreWrittenOnce) {
  constexpr int kLevels = 64;
  std::string before = "level0: &l0 ['yes', plain]\n";
  std::string after = "level0: &1\n  - 'yes'\n  - plain\n";
  for (int level = 1; level < kLevels; ++level) {
    before += "level" + std::to_string(level) + ": &l" + std::to_string(level) + " [*l" +
              std::to_string(level - 1) + ", *l" + std::to_string(level - 1) + "]\n";
    // The last level is nowhere referred to and gets no anchor.
    const std::string anchor = level + 1 < kLevels ? " &" + std::to_string(level + 1) : "";
    after += "level" + std::to_string(level) + ":" + anchor + "\n  - *" + std::to_string(level) + "\n  - *" +
             std::to_string(level) + "\n";
  }
  write(kFile, before);
  store.storeReading(900, 100, CalibrationType::IR, "s");
  EXPECT_EQ(read(kFile), after + "root:\n  ir-calibration:\n    s:\n      white_tresh: 100\n      black_tresh: 900\n");
}

// ---- aliases that spell deep trees -----------------------------------------

// Runs `body` on a thread with a stack of `bytes` and passes on what it throws.
// A stack of a fixed size makes a test of recursion depth independent of the
// process's stack limit.
void runOnAStackOf(std::size_t bytes, const std::function<void()>& body) {
  struct Call {
    const std::function<void()>& body;
    std::exception_ptr error;
  } call{body, nullptr};
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  const int created = ::pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto& call = *static_cast<Call*>(argument);
        try {
          call.body();
        } catch (...) {
          call.error = std::current_exception();
        }
        return nullptr;
      },
      &call);
  ::pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  ::pthread_join(thread, nullptr);
  if (call.error) {
    std::rethrow_exception(call.error);
  }
}

// Enough for the parser at the deepest nesting it reads, under the sanitizers
// too; a copy that follows a chain of aliases needs many times more.
constexpr std::size_t kStack = 1024 * 1024;

// Anchors c1 to c<anchors>, each nesting `depth` sequences around the one before:
// the parser nests `depth` levels at a time, while the last anchor spells a tree
// anchors × depth levels deep.
std::string aliasChain(int anchors, int depth) {
  std::string text;
  for (int n = 1; n <= anchors; ++n) {
    const std::string inner = n == 1 ? "leaf" : "*c" + std::to_string(n - 1);
    text += "c" + std::to_string(n) + ": &c" + std::to_string(n) + " " + std::string(depth, '[') + inner +
            std::string(depth, ']') + "\n";
  }
  return text;
}

// 20,000 levels through aliases, 16 in the text: far deeper than a stack of
// kStack would hold one call per level.
constexpr int kChainAnchors = 1250;
constexpr int kChainDepth = 16;
const std::string kDeepChain = aliasChain(kChainAnchors, kChainDepth);
const std::string kChainEnd = "*c" + std::to_string(kChainAnchors);

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// A read migrates the legacy layout, which writes the shared "default" set in
// memory: it is copied one level, never along the chain it holds.
TEST_F(CalibrationStoreTest, LegacyDefaultThatHoldsADeepAliasChainIsReadAndStored) {
  const std::string text = kDeepChain + "d: &D {x: " + kChainEnd +
                           "}\n"
                           "root: {ir-calibration: {white_tresh: 1, black_tresh: 2, default: *D}}\n";
  write(kFile, text);
  runOnAStackOf(kStack, [&] {
    EXPECT_TRUE(store.hasReadings(CalibrationType::IR, "default"));
    EXPECT_EQ(store.getReadings(CalibrationType::IR, "default"), (std::vector<float>{1, 2}));
    EXPECT_EQ(store.getSetNames(CalibrationType::IR), std::vector<std::string>{"default"});
    EXPECT_EQ(read(kFile), text);
    store.storeReading(900, 100, CalibrationType::IR, "lab_port0");
    EXPECT_EQ(store.getReadings(CalibrationType::IR, "default"), (std::vector<float>{1, 2}));
    EXPECT_EQ(store.getReadings(CalibrationType::IR, "lab_port0"), (std::vector<float>{100, 900}));
  });
  EXPECT_EQ(occurrences(read(kFile), "leaf"), 1U);
}

struct SharedPartCase {
  std::string name;
  std::string text;
  std::string part;  // a text that the shared part holds
};

class SharedPartTest : public CalibrationStoreTest, public ::testing::WithParamInterface<SharedPartCase> {};

// The set stored shares a part with the other set, and the store copies only the
// set's own level: the shared part, however deep or large the tree that its
// aliases spell, stays shared and is written once.
TEST_P(SharedPartTest, IsWrittenOnce) {
  write(kFile, GetParam().text);
  runOnAStackOf(kStack, [&] {
    store.storeReading(900, 100, CalibrationType::IR, "lab_port0");
    EXPECT_EQ(store.getReadings(CalibrationType::IR, "lab_port0"), (std::vector<float>{100, 900}));
    EXPECT_EQ(store.getReadings(CalibrationType::IR, "lab_port1"), (std::vector<float>{1, 2}));
  });
  EXPECT_EQ(occurrences(read(kFile), GetParam().part), occurrences(GetParam().text, GetParam().part));
}

// Anchors l0 to l<levels - 1>, each a sequence of the one before ten times: the
// last spells 10^levels leaves.
std::string exponentialTree(int levels) {
  std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level < levels; ++level) {
    const std::string previous = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + previous;
    for (int item = 1; item < 10; ++item) {
      text += ", " + previous;
    }
    text += "]\n";
  }
  return text;
}

std::string nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

const std::string kTwoSetsSharingS = "root: {ir-calibration: {lab_port0: *S, lab_port1: *S}}\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedPartTest,
    ::testing::Values(
        SharedPartCase{"DeepAliasChain",
                       kDeepChain + "s: &S {white_tresh: 1, black_tresh: 2, x: " + kChainEnd + "}\n" + kTwoSetsSharingS,
                       "leaf"},
        SharedPartCase{"ExponentialTree",
                       exponentialTree(30) + "s: &S {white_tresh: 1, black_tresh: 2, x: *l29}\n" + kTwoSetsSharingS,
                       "lol"},
        // A copy of all the set holds would nest 600 levels deep where the other
        // place refers to it, more than the parser reads.
        SharedPartCase{"DeepNestingThatADeepPlaceSharesToo",
                       "root: {ir-calibration: {lab_port0: &S {white_tresh: 1, black_tresh: 2, x: " +
                           nested(300, "deep") + "}, lab_port1: *S}}\nother: " + nested(300, "*S") + "\n",
                       "deep"}),
    [](const auto& info) { return info.param.name; });

// ---- permissions ----------------------------------------------------------
//
// Root may write any file whatever its permission bits say, so these cases are
// observable only for an unprivileged user: run as one, the test works in its
// own process; run as root, it hands the store's part to a child process that
// has switched to the user "nobody".

constexpr uid_t kUnprivilegedId = 65534;
constexpr int kCannotSwitchUser = 77;

// Runs `body` in `directory` as the unprivileged user and returns its text, or
// nothing when the process cannot switch users. The child never returns into
// the test: it leaves with _exit, so no destructor of the parent's state runs
// twice.
std::optional<std::string> runAsUnprivilegedUser(const fs::path& directory,
                                                 const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return std::nullopt;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    if (::chdir(directory.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
        ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
      ::_exit(kCannotSwitchUser);
    }
    std::string text;
    try {
      text = body();
    } catch (const std::exception& error) {
      text = std::string("unexpected exception: ") + error.what();
    }
    const bool sent = ::write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    std::fflush(nullptr);
    ::_exit(sent ? 0 : 1);
  }
  ::close(channel[1]);
  std::string text;
  char buffer[512];
  for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotSwitchUser) {
    return std::nullopt;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return text;
}

enum class Runner { CurrentUser, UnprivilegedChild };

struct PermissionCase {
  const char* name;
  fs::perms directory;
  std::optional<fs::perms> file;  // none: no calibration file yet
  bool foreignOwner;              // the file belongs to root, not to the user under test
  rlim_t sizeLimit;               // 0: none
  const char* refusal;            // why the write fails; none: it succeeds
};

constexpr const char* kDenied = "Permission denied";
constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kReadOnlyDirectory = kReadOnly | fs::perms::owner_exec | fs::perms::group_exec |
                                         fs::perms::others_exec;
constexpr fs::perms kOpenToAll = fs::perms::all;
constexpr fs::perms kWritableByAll = kReadOnly | fs::perms::owner_write | fs::perms::group_write |
                                     fs::perms::others_write;

class PermissionTest : public CalibrationStoreTest,
                       public ::testing::WithParamInterface<std::tuple<PermissionCase, Runner>> {};

TEST_P(PermissionTest, ReadOnlyFilesAreRefusedAndWritableFilesWritten) {
  const auto& [c, runner] = GetParam();
  const bool root = ::geteuid() == 0;
  if (runner == Runner::CurrentUser && root) {
    GTEST_SKIP() << "running as root, which may write any file: permissions cannot be observed in this "
                    "process (the UnprivilegedChild variant runs this case)";
  }
  if (runner == Runner::UnprivilegedChild && !root) {
    GTEST_SKIP() << "only root can switch to an unprivileged user (the CurrentUser variant runs this case)";
  }
  if (runner == Runner::CurrentUser && c.foreignOwner) {
    GTEST_SKIP() << "needs a file of another user, which only root can arrange (the UnprivilegedChild variant "
                    "runs this case)";
  }
  const fs::path directory = fs::absolute("calibration");
  const fs::path file = directory / kFile;
  const std::string before = "root: {}\n";
  fs::create_directory(directory);
  if (c.file) {
    write(file, before);
    fs::permissions(file, *c.file);
    if (runner == Runner::UnprivilegedChild && !c.foreignOwner) {
      ASSERT_EQ(::chown(file.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    }
  }
  struct stat previous {};
  ::stat(file.c_str(), &previous);
  fs::permissions(directory, c.directory);

  const auto storeOnce = [this, &c]() -> std::string {
    try {
      std::optional<FileSizeLimit> limit;
      if (c.sizeLimit > 0) {
        limit.emplace(c.sizeLimit);
      }
      store.storeReading(900, 100, CalibrationType::IR, "s");
      return "written";
    } catch (const std::runtime_error& error) {
      return error.what();
    }
  };
  std::optional<std::string> outcome;
  if (runner == Runner::CurrentUser) {
    const fs::path previousDirectory = fs::current_path();
    fs::current_path(directory);
    outcome = storeOnce();
    fs::current_path(previousDirectory);
  } else {
    outcome = runAsUnprivilegedUser(directory, storeOnce);
  }
  const std::vector<std::string> entries = tarvio::testing::entriesOf(directory);
  fs::permissions(directory, kOpenToAll);  // so that the directory can be removed
  if (!outcome) {
    GTEST_SKIP() << "cannot switch to an unprivileged user";
  }

  if (c.refusal == nullptr) {
    EXPECT_EQ(*outcome, "written");
    EXPECT_EQ(YAML::LoadFile(file.string())["root"]["ir-calibration"]["s"]["black_tresh"].as<float>(), 900);
  } else {
    EXPECT_EQ(*outcome, std::string("Cannot write the calibration file './tarvio.calibration.yml': ") + c.refusal);
  }
  if (c.file) {
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, previous.st_mode);
    EXPECT_EQ(after.st_uid, previous.st_uid) << "the file keeps its owner";
    EXPECT_EQ(after.st_gid, previous.st_gid);
    if (c.refusal != nullptr) {
      EXPECT_EQ(read(file), before);
    }
  }
  EXPECT_EQ(entries, c.file ? std::vector<std::string>{kFile} : std::vector<std::string>{})
      << "no temporary file left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionTest,
    ::testing::Combine(
        ::testing::Values(
            PermissionCase{"ReadOnlyFile", kOpenToAll, kReadOnly, false, 0, kDenied},
            PermissionCase{"ReadOnlyFileAndDirectory", kReadOnlyDirectory, kReadOnly, false, 0, kDenied},
            PermissionCase{"NewFileInReadOnlyDirectory", kReadOnlyDirectory, std::nullopt, false, 0, kDenied},
            // Written in place; a failed write puts the old content back.
            PermissionCase{"WritableFileInReadOnlyDirectory", kReadOnlyDirectory, kWritableByAll, false, 0,
                           nullptr},
            PermissionCase{"FailedWriteInReadOnlyDirectory", kReadOnlyDirectory, kWritableByAll, false, 16,
                           "File too large"},
            // A new file could not be given to root: written in place.
            PermissionCase{"AnotherUsersWritableFile", kOpenToAll, kWritableByAll, true, 0, nullptr}),
        ::testing::Values(Runner::CurrentUser, Runner::UnprivilegedChild)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Runner::CurrentUser ? "_CurrentUser" : "_UnprivilegedChild");
    });

// Root's rewrite leaves another user's file to that user.
TEST_F(CalibrationStoreTest, RootKeepsTheOwnerOfAnotherUsersFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  write(kFile, "root: {}\n");
  ASSERT_EQ(::chown(kFile, kUnprivilegedId, kUnprivilegedId), 0);
  store.storeReading(900, 100, CalibrationType::IR, "s");
  struct stat after {};
  ASSERT_EQ(::stat(kFile, &after), 0);
  EXPECT_EQ(after.st_uid, kUnprivilegedId);
  EXPECT_EQ(after.st_gid, kUnprivilegedId);
  EXPECT_TRUE(store.hasReadings(CalibrationType::IR, "s"));
}

}  // namespace
