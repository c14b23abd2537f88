#include <libtvo/foundation/log.h>
#include <mervak/logging.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kMotorPath = "modules/libtvo-hal/src/Motor";
constexpr const char* kDrivePath = "modules/libtvo-drive/src/drive";

// Counts how often it is formatted.
struct Expensive {
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Expensive> : fmt::formatter<int> {
  auto format(const Expensive& value, format_context& ctx) const {
    ++*value.formatted;
    return fmt::formatter<int>::format(0, ctx);
  }
};

namespace {

class LoggingFilters : public ::testing::Test {
 protected:
  void SetUp() override { logging::clear_filters(); }
  void TearDown() override { logging::clear_filters(); }
};

TEST_F(LoggingFilters, GlobalLevelDecidesWithoutFilters) {
  EXPECT_FALSE(logging::is_enabled_for(logging::Level::debug, kMotorPath));
  EXPECT_TRUE(logging::is_enabled_for(logging::Level::info, kMotorPath));
  logging::set_global_level(logging::Level::error);
  EXPECT_FALSE(logging::is_enabled_for(logging::Level::warn, kMotorPath));
  EXPECT_FALSE(logging::is_enabled_for(logging::Level::off, kMotorPath));
}

TEST_F(LoggingFilters, FileLevelMatchesTheBaseNameOnly) {
  logging::set_file_level("Motor", logging::Level::debug);
  EXPECT_TRUE(logging::is_enabled_for(logging::Level::debug, kMotorPath));
  EXPECT_TRUE(logging::is_enabled_for(logging::Level::debug, "modules/libtvo-platforms/mock/motor/src/Motor"));
  EXPECT_FALSE(logging::is_enabled_for(logging::Level::debug, kDrivePath));
  logging::clear_file_level("Motor");
  EXPECT_FALSE(logging::is_enabled_for(logging::Level::debug, kMotorPath));
}

TEST_F(LoggingFilters, PackageLevelMatchesASubstringAndYieldsToFileLevels) {
  logging::set_package_level("libtvo-drive", logging::Level::debug);
  EXPECT_TRUE(logging::is_enabled_for(logging::Level::debug, kDrivePath));
  EXPECT_FALSE(logging::is_enabled_for(logging::Level::debug, kMotorPath));
  logging::set_file_level("drive", logging::Level::error);
  EXPECT_FALSE(logging::is_enabled_for(logging::Level::warn, kDrivePath));
  logging::clear_file_level("drive");
  logging::clear_package_level("libtvo-drive");
  EXPECT_FALSE(logging::is_enabled_for(logging::Level::debug, kDrivePath));
}

TEST_F(LoggingFilters, ClearFiltersResetsTheGlobalLevelToInfo) {
  logging::set_global_level(logging::Level::trace);
  logging::set_file_level("Motor", logging::Level::off);
  logging::clear_filters();
  EXPECT_TRUE(logging::is_enabled_for(logging::Level::info, kMotorPath));
  EXPECT_FALSE(logging::is_enabled_for(logging::Level::debug, kMotorPath));
}

TEST_F(LoggingFilters, DisabledCallsDoNotFormat) {
  int formatted = 0;
  libtvo::log::debug(kMotorPath, "value {}", Expensive{&formatted});
  EXPECT_EQ(formatted, 0);
  testing::internal::CaptureStderr();
  libtvo::log::warn(kMotorPath, "value {}", Expensive{&formatted});
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(formatted, 1);
  EXPECT_NE(written.find("value 0"), std::string::npos);
  EXPECT_NE(written.find(kMotorPath), std::string::npos);
}

TEST_F(LoggingFilters, OutsideTextIsNeverAFormatString) {
  testing::internal::CaptureStderr();
  libtvo::log::info(kMotorPath, "read {}", std::string("{} {0} {:x}"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("read {} {0} {:x}"), std::string::npos);
}

TEST(LoggingCore, CoreLoggerIsUsableAroundInitAndShutdown) {
  ASSERT_NE(logging::core(), nullptr);
  logging::shutdown();
  ASSERT_NE(logging::core(), nullptr);
  logging::core()->info("after shutdown");
}

TEST(LoggingCore, RunLogFileCapturesBelowTheConsoleLevelInAPrivateStateDirectory) {
  const auto state = std::filesystem::temp_directory_path() / fmt::format("tarvio-log-test-{}", ::getpid());
  std::filesystem::remove_all(state);
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  logging::clear_filters();
  logging::init();
  const std::string path = logging::run_log_path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(std::filesystem::path(path).parent_path(), state / "tarvio" / "logs");
  EXPECT_EQ(std::filesystem::status(state / "tarvio" / "logs").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(logging::get_file_log_level(), logging::Level::trace);
  // The console stays at info; the file still wants debug.
  EXPECT_TRUE(logging::is_enabled_for(logging::Level::debug, kMotorPath));
  testing::internal::CaptureStderr();
  libtvo::log::debug(kMotorPath, "only in the file {}", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("only in the file"), std::string::npos);
  logging::set_file_log_level(logging::Level::warn);
  EXPECT_FALSE(logging::is_enabled_for(logging::Level::debug, kMotorPath));
  logging::set_file_log_level(logging::Level::trace);
  logging::shutdown();
  EXPECT_TRUE(logging::run_log_path().empty());
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_NE(content.str().find("only in the file 7"), std::string::npos);
  std::filesystem::remove_all(state);
  ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
