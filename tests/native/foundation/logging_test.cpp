#include <libtvo/foundation/log.h>
#include <mervak/logging.h>

#include "../support/FileSizeLimit.h"
#include "../support/ForkProbe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TARVIO_SANITIZER_REPORTS 1
#endif
#include <spdlog/details/console_globals.h>
#include <spdlog/logger.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarvio::testing::FileSizeLimit;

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

// Ways for standard error to stop taking lines, each with the way it takes
// them again: into the file `console`.
enum class BrokenConsole { full, closedPipe, sizeLimit };

struct ConsoleCase {
  const char* name;
  BrokenConsole how;
  rlim_t sizeLimit;        // bytes, for BrokenConsole::sizeLimit
  int wholeLines;          // lines of 100 bytes that land whole before the break
  std::size_t cutPieces;   // lines that the break leaves cut
};

void PrintTo(const ConsoleCase& test, std::ostream* out) { *out << test.name; }

// Points standard error at what cannot take lines; a size limit is the
// caller's, in `limit`.
void breakConsole(const ConsoleCase& test, const std::string& console, std::optional<FileSizeLimit>& limit) {
  if (test.how == BrokenConsole::closedPipe) {
    int ends[2];
    ::pipe(ends);
    ::close(ends[0]);
    ::dup2(ends[1], STDERR_FILENO);
    return;
  }
  const char* target = test.how == BrokenConsole::full ? "/dev/full" : console.c_str();
  ::dup2(::open(target, O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
  if (test.how == BrokenConsole::sizeLimit) {
    limit.emplace(test.sizeLimit);
  }
}

void mendConsole(const ConsoleCase& test, const std::string& console, std::optional<FileSizeLimit>& limit) {
  if (test.how == BrokenConsole::sizeLimit) {
    limit.reset();
    return;
  }
  ::dup2(::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
}

class ConsoleFailureTest : public ::testing::TestWithParam<ConsoleCase> {};

// A console that takes no line, or a line in part, never makes a log call
// throw; once it takes lines again they reach it whole, a line that a short
// write cut ended first.
TEST_P(ConsoleFailureTest, DropsLinesStandardErrorDoesNotTakeAndWritesWholeLinesOnceItDoes) {
  const ConsoleCase& test = GetParam();
  const std::string console =
      (std::filesystem::temp_directory_path() / fmt::format("tarvio-console-{}", ::getpid())).string();
  const int result = tarvio::testing::runInForkedChild([&] {
    std::signal(SIGPIPE, SIG_IGN);
    logging::clear_filters();
    std::optional<FileSizeLimit> limit;
    breakConsole(test, console, limit);
    try {
      for (int number = 0; number < 30; ++number) {
        logging::log(logging::Level::warn, kMotorPath, fmt::format("broken {:02} {}", number, std::string(22, 'b')));
      }
      for (int number = 0; number < 10; ++number) {
        logging::core()->warn("broken python {}", number);
      }
      mendConsole(test, console, limit);
      for (int number = 0; number < 20; ++number) {
        libtvo::log::warn(kMotorPath, "mended {}", number);
      }
    } catch (...) {
      return 3;
    }
    return 0;
  });
  ASSERT_EQ(result, 0);
  std::ifstream file(console);
  std::filesystem::remove(console);
  const std::regex whole(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[warning\] \[modules/libtvo-hal/src/Motor\] (.*))");
  std::vector<std::string> cut;
  std::vector<std::string> messages;
  for (std::string line; std::getline(file, line);) {
    std::smatch match;
    if (std::regex_match(line, match, whole)) {
      messages.push_back(match[1]);
    } else {
      cut.push_back(line);
    }
  }
  std::vector<std::string> expected;
  for (int number = 0; number < test.wholeLines; ++number) {
    expected.push_back(fmt::format("broken {:02} {}", number, std::string(22, 'b')));
  }
  for (int number = 0; number < 20; ++number) {
    expected.push_back(fmt::format("mended {}", number));
  }
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(cut.size(), test.cutPieces);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleFailureTest,
    ::testing::Values(ConsoleCase{"FullDevice", BrokenConsole::full, 0, 0, 0},
                      ConsoleCase{"ClosedPipe", BrokenConsole::closedPipe, 0, 0, 0},
                      // The eleventh line is cut in its middle, and ended before the next.
                      ConsoleCase{"FileSizeLimit", BrokenConsole::sizeLimit, 1'050, 10, 1},
                      // The eleventh line lacks only its newline, and is ended as it stands.
                      ConsoleCase{"FileSizeLimitBeforeANewline", BrokenConsole::sizeLimit, 1'099, 11, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// While a test captures the console, the sanitizers still report to the real
// standard error, so a report is not lost with the captured output.
class SanitizerReportsToTheConsole {
 public:
  SanitizerReportsToTheConsole() : console_(::dup(STDERR_FILENO)) { reportTo(console_); }
  ~SanitizerReportsToTheConsole() {
    reportTo(STDERR_FILENO);
    ::close(console_);
  }
  SanitizerReportsToTheConsole(const SanitizerReportsToTheConsole&) = delete;
  SanitizerReportsToTheConsole& operator=(const SanitizerReportsToTheConsole&) = delete;

 private:
  static void reportTo([[maybe_unused]] int fd) {
#ifdef TARVIO_SANITIZER_REPORTS
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
#endif
  }
  int console_;
};

// One round of filter changes that never hides a warning on kMotorPath or
// kDrivePath, including opening and closing the run log file.
void changeFilters(int round) {
  using logging::Level;
  switch (round % 8) {
    case 0:
      logging::set_global_level(round % 16 == 0 ? Level::trace : Level::warn);
      break;
    case 1:
      logging::set_file_level("Motor", Level::debug);
      break;
    case 2:
      logging::set_package_level("libtvo-drive", Level::trace);
      break;
    case 3:
      logging::init();
      break;
    case 4:
      logging::set_file_log_level(round % 16 == 4 ? Level::warn : Level::trace);
      break;
    case 5:
      logging::clear_file_level("Motor");
      logging::clear_package_level("libtvo-drive");
      break;
    case 6:
      logging::shutdown();
      break;
    default:
      logging::clear_filters();
      break;
  }
}

// Undoes what changeFilters may leave behind (the run log open, the file level
// at warn), so that later tests in the process find the defaults.
void restoreDefaults() {
  logging::shutdown();
  logging::clear_filters();
  logging::set_file_log_level(logging::Level::trace);
}

// Native callers and the Python-facing logger write from several threads while
// another thread changes every filter and opens and closes the run log file.
// Every warning reaches the console once and whole; the thread-sanitizer build
// checks the core's locking.
TEST(LoggingCore, LogsFromSeveralThreadsWhileFiltersChange) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 150;
  constexpr int kLeastRounds = 40;
  const auto state = std::filesystem::temp_directory_path() / fmt::format("tarvio-log-threads-{}", ::getpid());
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  logging::clear_filters();

  std::atomic<int> rounds{0};
  std::atomic<bool> writersDone{false};
  const SanitizerReportsToTheConsole reports;
  testing::internal::CaptureStderr();
  std::thread changer([&] {
    while (!writersDone.load() || rounds.load() < kLeastRounds) {
      changeFilters(rounds.fetch_add(1));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &rounds] {
      while (rounds.load() == 0) {
        std::this_thread::yield();
      }
      const char* path = t % 2 == 0 ? kMotorPath : kDrivePath;
      for (int i = 0; i < kMessages; ++i) {
        libtvo::log::warn(path, "native {} {}", t, i);
        libtvo::log::debug(path, "maybe {} {}", t, i);
        logging::core()->warn(fmt::format("python {} {}", t, i));
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  writersDone.store(true);
  changer.join();
  restoreDefaults();
  const std::string console = testing::internal::GetCapturedStderr();
  ::unsetenv("XDG_STATE_HOME");
  std::filesystem::remove_all(state);

  // Each line ends with its message, after the last "] " of the prefix.
  std::map<std::string, int> seen;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    const auto end = line.rfind("] ");
    ASSERT_NE(end, std::string::npos) << "broken line: " << line;
    ++seen[line.substr(end + 2)];
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kMessages; ++i) {
      for (const char* kind : {"native", "python"}) {
        const std::string message = fmt::format("{} {} {}", kind, t, i);
        EXPECT_EQ(seen[message], 1) << message;
        seen.erase(message);
      }
      EXPECT_LE(seen[fmt::format("maybe {} {}", t, i)], 1);
      seen.erase(fmt::format("maybe {} {}", t, i));
    }
  }
  for (const auto& [message, count] : seen) {
    ADD_FAILURE() << "unexpected console line ending: " << message << " (" << count << "x)";
  }
}

// A forked child logs through every path: native warnings and debug lines,
// the Python-facing logger, and a filter change (the core's exclusive lock).
// Its console goes nowhere, so the test output stays readable.
int logInChild() {
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(nowhere, STDERR_FILENO);
  libtvo::log::warn(kMotorPath, "forked child {}", ::getpid());
  libtvo::log::debug(kDrivePath, "forked child {}", ::getpid());
  logging::core()->warn("forked child");
  logging::set_global_level(logging::Level::warn);
  return logging::is_enabled_for(logging::Level::warn, kMotorPath) ? 0 : 1;
}

TEST(LoggingFork, ForkedChildLogsAlthoughAnotherThreadHeldTheConsoleLockAtTheFork) {
  const auto holdConsoleLock = [](const std::function<void()>& whileHeld) {
    const std::lock_guard lock(spdlog::details::console_mutex::mutex());
    whileHeld();
  };
  EXPECT_EQ(tarvio::testing::forkWhileHeld(holdConsoleLock, logInChild), 0);
}

// Writers keep the sinks' locks busy while the filter changes take the core's
// lock exclusively and open and close the run log file; the parent must not
// deadlock and every child must log.
TEST(LoggingFork, ForksWhileOtherThreadsLogAndChangeFiltersLeaveEveryChildAWorkingCore) {
  const auto state = std::filesystem::temp_directory_path() / fmt::format("tarvio-log-fork-{}", ::getpid());
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  logging::clear_filters();
  std::atomic<int> rounds{0};
  const auto work = [&] {
    const int round = rounds.fetch_add(1);
    if (round % 4 == 0) {
      changeFilters(round / 4);
    }
    libtvo::log::warn(kMotorPath, "parent {}", round);
    logging::core()->warn("parent");
  };
  const SanitizerReportsToTheConsole reports;
  testing::internal::CaptureStderr();
  const std::vector<int> failed = tarvio::testing::forkWhileBusy(3, work, 100, logInChild);
  restoreDefaults();
  testing::internal::GetCapturedStderr();
  ::unsetenv("XDG_STATE_HOME");
  std::filesystem::remove_all(state);
  EXPECT_TRUE(failed.empty()) << failed.size() << " children failed, the first with " << failed.front();
}


// A fork waits for the threads inside the core's lock, never for a stream of
// threads checking levels back to back: without that, such a stream kept fork()
// waiting for seconds, longer than this bound, in most runs.
TEST(LoggingFork, ForkWaitsBrieflyWhileThreadsCheckLevelsBackToBack) {
  constexpr int kCheckers = 12;
  constexpr int kForks = 20;
  constexpr auto kLongestWait = std::chrono::seconds(2);
  std::atomic<bool> stop{false};
  std::atomic<int> checking{0};
  std::vector<std::thread> checkers;
  for (int index = 0; index < kCheckers; ++index) {
    checkers.emplace_back([&] {
      checking.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
        logging::is_enabled_for(logging::Level::debug, kMotorPath);
      }
    });
  }
  while (checking.load() < kCheckers) {
    std::this_thread::yield();
  }
  // Bounds the test's time: a fork that waits too long gets the checkers
  // stopped, so that it goes on and the test reports the wait.
  std::atomic<bool> forksDone{false};
  std::atomic<std::chrono::steady_clock::rep> forkStart{0};
  std::thread watchdog([&] {
    while (!forksDone.load()) {
      const auto start = forkStart.load();
      if (start != 0 && std::chrono::steady_clock::now().time_since_epoch().count() - start >
                            std::chrono::steady_clock::duration(kLongestWait).count()) {
        stop.store(true);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::chrono::steady_clock::duration> waits;
  std::vector<int> results;
  for (int round = 0; round < kForks; ++round) {
    const auto start = std::chrono::steady_clock::now();
    forkStart.store(start.time_since_epoch().count());
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::_exit(0);
    }
    waits.push_back(std::chrono::steady_clock::now() - start);
    forkStart.store(0);
    results.push_back(tarvio::testing::childResult(pid));
  }
  forksDone.store(true);
  stop.store(true);
  watchdog.join();
  for (auto& checker : checkers) {
    checker.join();
  }
  for (int round = 0; round < kForks; ++round) {
    EXPECT_LT(waits[round], kLongestWait) << "fork " << round;
    EXPECT_EQ(results[round], 0) << "fork " << round;
  }
}

}  // namespace
