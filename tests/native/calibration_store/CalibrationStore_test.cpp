#include <libtvo/calibration/CalibrationStore.h>

#include "../support/TemporaryWorkingDirectory.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using libtvo::calibration_store::CalibrationStore;
using libtvo::calibration_store::CalibrationType;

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

// Lowers the file-size limit so that no new content fits (this works for any
// user, unlike permissions), and restores it and SIGXFSZ on scope exit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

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

struct BlockStyleCase {
  const char* name;
  const char* before;
  const char* after;
};

class BlockStyleTest : public CalibrationStoreTest, public ::testing::WithParamInterface<BlockStyleCase> {};

// Whatever style the loaded file used, the rewrite is block style.
TEST_P(BlockStyleTest, RewriteIsBlockStyle) {
  write(kFile, GetParam().before);
  store.storeReading(900, 100, CalibrationType::IR, "s");
  EXPECT_EQ(read(kFile), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockStyleTest,
    ::testing::Values(
        BlockStyleCase{"EmptyRoot", "root: {}\n",
                       "root:\n"
                       "  ir-calibration:\n"
                       "    s:\n"
                       "      white_tresh: 100\n"
                       "      black_tresh: 900\n"},
        BlockStyleCase{"FlowEverywhere",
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
        BlockStyleCase{"FlowLegacyLayout", "root: {ir-calibration: {white_tresh: 120, black_tresh: 880}}\n",
                       "root:\n"
                       "  ir-calibration:\n"
                       "    default:\n"
                       "      white_tresh: 120\n"
                       "      black_tresh: 880\n"
                       "    s:\n"
                       "      white_tresh: 100\n"
                       "      black_tresh: 900\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
