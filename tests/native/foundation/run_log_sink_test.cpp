#include "RunLogSink.h"
#include "WriteFailureNotice.h"

#include "../support/FileSizeLimit.h"
#include "../support/ForkProbe.h"
#include "../support/TemporaryDirectory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using logging::detail::FileHandle;
using tarvio::testing::FileSizeLimit;
using logging::detail::ReportRecord;
using logging::detail::RunLogSink;
using logging::detail::WriteFailureNotice;

spdlog::details::log_msg record(const std::string& text) {
  return spdlog::details::log_msg(spdlog::source_loc{}, "tarvio", spdlog::level::info, text);
}

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// What happens at a step: a write fails, a write succeeds, or the sink is
// opened anew (a new notice that shares the record of reports).
enum class NoticeEvent { fail, write, reopen };

// Each step: the event, this many seconds after the start, and whether a
// failure is told.
struct NoticeStep {
  NoticeEvent event;
  int second;
  bool told;
};

struct NoticeCase {
  const char* name;
  std::vector<NoticeStep> steps;
};

class WriteFailureNoticeTest : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(WriteFailureNoticeTest, TellsAFailureOnceAndAgainOnlyAfterSuccessesAndAMinute) {
  const auto reports = std::make_shared<ReportRecord>();
  std::optional<WriteFailureNotice> notice(std::in_place, "", "", reports);
  const auto start = WriteFailureNotice::Clock::time_point{} + std::chrono::hours(1);
  for (std::size_t index = 0; index < GetParam().steps.size(); ++index) {
    const NoticeStep& step = GetParam().steps[index];
    switch (step.event) {
      case NoticeEvent::fail:
        EXPECT_EQ(notice->failed(start + std::chrono::seconds(step.second)), step.told) << "step " << index;
        break;
      case NoticeEvent::write:
        notice->succeeded();
        break;
      case NoticeEvent::reopen:
        notice.emplace("", "", reports);
        break;
    }
  }
}

constexpr NoticeEvent kFail = NoticeEvent::fail;
constexpr NoticeEvent kWrite = NoticeEvent::write;
constexpr NoticeEvent kReopen = NoticeEvent::reopen;

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailureNoticeTest,
    ::testing::Values(
        NoticeCase{"LastingFailureIsToldOnce",
                   {{kFail, 0, true}, {kFail, 1, false}, {kFail, 61, false}, {kFail, 600, false}}},
        NoticeCase{"NewFailureAfterSuccessesIsToldAfterAMinute",
                   {{kFail, 0, true}, {kWrite, 5, false}, {kFail, 10, false}, {kFail, 60, true}, {kFail, 61, false}}},
        NoticeCase{"FailureAMinuteAfterTheLastToldIsToldAtOnce", {{kFail, 0, true}, {kWrite, 30, false}, {kFail, 90, true}}},
        NoticeCase{"SuccessesAloneTellNothing", {{kWrite, 0, false}, {kFail, 1, true}}},
        NoticeCase{"ASinkOpenedAnewTellsNothingWithinAMinuteOfTheLastReport",
                   {{kFail, 0, true}, {kReopen, 1, false}, {kFail, 1, false}, {kReopen, 2, false}, {kFail, 59, false},
                    {kFail, 60, true}, {kFail, 200, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Once line by line, a line goes out with one write(2), however long: on a
// socket that keeps the boundaries of writes, each line arrives as one packet.
TEST(RunLogSinkTest, WritesEachLineWithOneWriteOnceLineByLine) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  const int reader = ends[1];
  RunLogSink sink(FileHandle(::fdopen(ends[0], "w")), "socket", false);
  sink.set_pattern("%v");
  sink.log(record("buffered"));
  sink.writeLineByLine();
  std::vector<char> packet(1 << 17);
  EXPECT_EQ(::recv(reader, packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC), 9) << "the buffer at the switch";
  for (const std::size_t size : {1, 4095, 4096, 4097, 10'000, 65'000}) {
    sink.log(record(std::string(size, 'x')));
    EXPECT_EQ(::recv(reader, packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC), static_cast<ssize_t>(size + 1))
        << "a line of " << size;
    EXPECT_EQ(::recv(reader, packet.data(), packet.size(), MSG_DONTWAIT), -1) << "a second piece of " << size;
  }
  ::close(reader);
}

// Runs a sink in a forked child, whose limits and standard error are its own.
class RunLogSinkFailureTest : public ::testing::Test {
 protected:
  // Runs `body` in a forked child whose standard error goes to the file
  // stderrPath(); the child's exit code is 0 unless a call threw.
  int inChild(const std::function<void()>& body) {
    return tarvio::testing::runInForkedChild([&] {
      const int console = ::open(stderrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(console, STDERR_FILENO);
      try {
        body();
        return 0;
      } catch (...) {
        return 3;
      }
    });
  }

  std::filesystem::path runLogPath() const { return directory_.path() / "run.log"; }
  std::filesystem::path stderrPath() const { return directory_.path() / "stderr"; }

 private:
  tarvio::testing::TemporaryDirectory directory_{"tarvio-run-log-sink-"};
};

// The clock of a child's reports, which a test moves on.
std::atomic<std::int64_t> reportSeconds{3600};
ReportRecord::Clock::time_point reportClock() noexcept {
  return ReportRecord::Clock::time_point{} + std::chrono::seconds(reportSeconds.load());
}

std::string limitedLine(int episode, int number) {
  const std::string head = fmt::format("limited {} {:03} ", episode, number);
  return head + std::string(63 - head.size(), 'y');  // 64 bytes with the newline
}

std::string roomAgainLine(int episode, int number) { return fmt::format("room again {} {}", episode, number); }

// What the sink is asked to do while its writes fail, before there is room.
enum class WhileFull { flush, nothing, switchToLineByLine };

struct FullDiskCase {
  const char* name;
  bool lineByLine;      // from the start, as after a fork
  int room;             // bytes the file may grow by before its writes fail
  int lines;            // lines of 64 bytes logged meanwhile
  WhileFull whileFull;
  int episodes = 1;     // times the disk fills and has room again, a minute apart
};

void PrintTo(const FullDiskCase& test, std::ostream* out) { *out << test.name; }

class RunLogSinkFullDiskTest : public RunLogSinkFailureTest, public ::testing::WithParamInterface<FullDiskCase> {};

// A file size limit cuts the file, and later writes fail until the limit is
// lifted. Nothing throws, each failure is told once, and once there is room
// again every line lands whole, the cut one ended first (and none is added
// where the cut fell at a line's end).
TEST_P(RunLogSinkFullDiskTest, DropsLinesItCannotWriteAndWritesWholeLinesOnceThereIsRoom) {
  const FullDiskCase& test = GetParam();
  const std::string path = runLogPath();
  ASSERT_EQ(inChild([&] {
              RunLogSink sink(FileHandle(std::fopen(path.c_str(), "ab")), path, test.lineByLine,
                              std::make_shared<ReportRecord>(&reportClock));
              sink.set_pattern("%v");
              for (int episode = 0; episode < test.episodes; ++episode) {
                std::optional<FileSizeLimit> limit(std::in_place, std::filesystem::file_size(path) + test.room);
                for (int number = 0; number < test.lines; ++number) {
                  sink.log(record(limitedLine(episode, number)));
                }
                if (test.whileFull == WhileFull::flush) {
                  sink.flush();
                } else if (test.whileFull == WhileFull::switchToLineByLine) {
                  sink.writeLineByLine();
                }
                limit.reset();
                for (int number = 0; number < 50; ++number) {
                  sink.log(record(roomAgainLine(episode, number)));
                }
                reportSeconds += 61;
              }
              sink.flush();
            }),
            0);

  std::vector<std::string> expected;
  for (int episode = 0; episode < test.episodes; ++episode) {
    for (int number = 0; number < test.room / 64; ++number) {
      expected.push_back(limitedLine(episode, number));
    }
    if (test.room % 64 != 0) {
      expected.push_back(limitedLine(episode, test.room / 64).substr(0, test.room % 64));
    }
    for (int number = 0; number < 50; ++number) {
      expected.push_back(roomAgainLine(episode, number));
    }
  }
  const std::string content = contentOf(path);
  EXPECT_EQ(linesOf(content), expected);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  std::string reports;
  for (int episode = 0; episode < test.episodes; ++episode) {
    reports += fmt::format(
        "[tarvio] cannot write the run log {}: File too large; its lines are dropped until it can be written again\n",
        path);
  }
  EXPECT_EQ(contentOf(stderrPath()), reports);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunLogSinkFullDiskTest,
    ::testing::Values(
        // 10,000 is no multiple of 64: the cut falls within a line.
        FullDiskCase{"Buffered", false, 10'000, 400, WhileFull::flush},
        FullDiskCase{"LineByLine", true, 10'000, 400, WhileFull::flush},
        // A write through the buffer fails before any flush (a program that
        // never forks fills the disk).
        FullDiskCase{"BufferedNeverFlushedWhileFull", false, 20'000, 2'000, WhileFull::nothing},
        FullDiskCase{"BufferedCutAtALineEnd", false, 156 * 64, 400, WhileFull::flush},
        // The flush at a fork's switch to line by line is the write that fails.
        FullDiskCase{"BufferedCutAtTheSwitchToLineByLine", false, 500, 20, WhileFull::switchToLineByLine},
        // A second failure, after writes have worked again, is told again.
        FullDiskCase{"LineByLineFullTwice", true, 10'000, 400, WhileFull::flush, 2}),
    [](const auto& info) { return std::string(info.param.name); });

class RunLogSinkFlushTest : public RunLogSinkFailureTest, public ::testing::WithParamInterface<bool> {};

// Lines still in the buffer when the flush fails (the last flush before the
// file is closed) are dropped and told; the flush does not throw.
TEST_P(RunLogSinkFlushTest, AFlushThatFailsIsToldAndNeverThrows) {
  const bool lineByLine = GetParam();
  ASSERT_EQ(inChild([&] {
              const auto sink = RunLogSink::open("/dev/full", lineByLine);
              for (int number = 0; number < 10; ++number) {
                sink->log(record(fmt::format("line {}", number)));
              }
              sink->flush();
              sink->writeLineByLine();
              sink->log(record("after the flush"));
            }),
            0);
  EXPECT_EQ(contentOf(stderrPath()),
            "[tarvio] cannot write the run log /dev/full: No space left on device; its lines are dropped until it can "
            "be written again\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, RunLogSinkFlushTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LineByLine" : "Buffered"; });

}  // namespace
