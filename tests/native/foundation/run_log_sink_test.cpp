#include "RunLogSink.h"
#include "WriteFailureNotice.h"

#include "../support/ForkProbe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using logging::detail::FileHandle;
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

// Each step: a write fails (true) or succeeds (false) this many seconds after
// the start, and whether the failure is told.
struct NoticeStep {
  bool failure;
  int second;
  bool told;
};

struct NoticeCase {
  const char* name;
  std::vector<NoticeStep> steps;
};

class WriteFailureNoticeTest : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(WriteFailureNoticeTest, TellsAFailureOnceAndAgainOnlyAfterSuccessesAndAMinute) {
  WriteFailureNotice notice;
  const auto start = WriteFailureNotice::Clock::time_point{} + std::chrono::hours(1);
  for (std::size_t index = 0; index < GetParam().steps.size(); ++index) {
    const NoticeStep& step = GetParam().steps[index];
    if (step.failure) {
      EXPECT_EQ(notice.failed(start + std::chrono::seconds(step.second)), step.told) << "step " << index;
    } else {
      notice.succeeded();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailureNoticeTest,
    ::testing::Values(
        NoticeCase{"LastingFailureIsToldOnce", {{true, 0, true}, {true, 1, false}, {true, 61, false}, {true, 600, false}}},
        NoticeCase{"NewFailureAfterSuccessesIsToldAfterAMinute",
                   {{true, 0, true}, {false, 5, false}, {true, 10, false}, {true, 60, true}, {true, 61, false}}},
        NoticeCase{"FailureAMinuteAfterTheLastToldIsToldAtOnce", {{true, 0, true}, {false, 30, false}, {true, 90, true}}},
        NoticeCase{"SuccessesAloneTellNothing", {{false, 0, false}, {true, 1, true}}}),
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

class RunLogSinkFailureTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() / fmt::format("tarvio-run-log-sink-{}", ::getpid());
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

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

  std::filesystem::path runLogPath() const { return directory_ / "run.log"; }
  std::filesystem::path stderrPath() const { return directory_ / "stderr"; }

 private:
  std::filesystem::path directory_;
};

std::string limitedLine(int number) {
  const std::string head = fmt::format("limited {:03} ", number);
  return head + std::string(63 - head.size(), 'y');  // 64 bytes with the newline
}

// A file size limit cuts the file within a line (10,000 is no multiple of 64),
// and later writes fail until the limit is lifted. Nothing throws, the failure
// is told once, and once there is room again every line lands whole, the cut
// one ended first.
TEST_P(RunLogSinkFailureTest, DropsLinesItCannotWriteAndWritesWholeLinesOnceThereIsRoom) {
  const bool lineByLine = GetParam();
  const std::string path = runLogPath();
  ASSERT_EQ(inChild([&] {
              std::signal(SIGXFSZ, SIG_IGN);
              const auto sink = RunLogSink::open(path, lineByLine);
              sink->set_pattern("%v");
              rlimit limit{};
              ::getrlimit(RLIMIT_FSIZE, &limit);
              const rlimit lifted = limit;
              limit.rlim_cur = 10'000;
              ::setrlimit(RLIMIT_FSIZE, &limit);
              for (int number = 0; number < 400; ++number) {
                sink->log(record(limitedLine(number)));
              }
              sink->flush();
              ::setrlimit(RLIMIT_FSIZE, &lifted);
              for (int number = 0; number < 50; ++number) {
                sink->log(record(fmt::format("room again {}", number)));
              }
              sink->flush();
            }),
            0);

  const std::string content = contentOf(path);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  std::vector<std::string> cut;
  std::vector<std::string> roomAgain;
  int limited = 0;
  for (const std::string& line : linesOf(content)) {
    if (line.rfind("room again ", 0) == 0) {
      roomAgain.push_back(line);
    } else if (line.size() == 63 && line == limitedLine(limited)) {
      ++limited;
    } else {
      cut.push_back(line);
    }
  }
  EXPECT_EQ(limited, 10'000 / 64);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], limitedLine(limited).substr(0, 10'000 % 64));
  ASSERT_EQ(roomAgain.size(), 50u);
  for (int number = 0; number < 50; ++number) {
    EXPECT_EQ(roomAgain[number], fmt::format("room again {}", number));
  }
  EXPECT_EQ(contentOf(stderrPath()),
            fmt::format("[tarvio] cannot write the run log {}: File too large; its lines are dropped until it can be "
                        "written again\n",
                        path));
}

// Lines still in the buffer when the flush fails (the last flush before the
// file is closed) are dropped and told; the flush does not throw.
TEST_P(RunLogSinkFailureTest, AFlushThatFailsIsToldAndNeverThrows) {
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

INSTANTIATE_TEST_SUITE_P(Modes, RunLogSinkFailureTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LineByLine" : "Buffered"; });

}  // namespace
