#include "../support/ForkProbe.h"
#include "../support/PidReuse.h"
#include "../support/TemporaryDirectory.h"
#include "test_helpers.h"

#include <libtvo/localization/LocalizationRecorder.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace libtvo::localization {
namespace {

namespace fs = std::filesystem;
using Frame = LocalizationRecorder::FrameInput;
using testing::awaitTrue;

class RecorderTest : public ::testing::Test {
 protected:

  RecorderConfig configAt(const std::string& name) const {
    RecorderConfig config;
    config.path = (dir_ / name).string();
    return config;
  }

  static std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) {
      result.push_back(line);
    }
    return result;
  }

  std::string pipePath() const { return (dir_ / "pipe").string(); }
  // Makes the FIFO at pipePath() and opens its read end without blocking, so a
  // recorder opens it for writing at once; returns the read end (-1 on failure).
  int pipeReader() const {
    return ::mkfifo(pipePath().c_str(), 0600) == 0 ? ::open(pipePath().c_str(), O_RDONLY | O_NONBLOCK) : -1;
  }

  // Replaces the time stamps, which change from run to run, by T.
  static std::string withoutTime(const std::string& line) {
    static const std::regex time(R"re("(started_at_unix_ns|t_ns)":[0-9]+)re");
    return std::regex_replace(line, time, "\"$1\":T");
  }

  ::tarvio::testing::TemporaryDirectory temporary_{"tarvio-recorder-"};
  fs::path dir_ = temporary_.path();
};

// Names parameterised cases after their `name` field.
constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };

Frame frameAt(float x) {
  Frame frame;
  frame.pose.position.x() = x;
  return frame;
}

TEST_F(RecorderTest, HeaderWithTheDefaults) {
  const RecorderConfig config = configAt("run.jsonl");
  {
    LocalizationRecorder recorder(config);
    EXPECT_TRUE(recorder.isOpen());
    EXPECT_EQ(recorder.stride(), 5u);
  }
  const auto written = lines(config.path);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(withoutTime(written[0]),
            R"({"kind":"header","format_version":1,"started_at_unix_ns":T,"tick_hz":100,"record_hz":20,)"
            R"("particle_count":128,"units":{"position":"m","heading":"rad","sensor_offset":"cm"},)"
            R"("robot":null,"sensors":[],"table_map":null,"notes":""})");
  const std::uint64_t started = std::stoull(written[0].substr(written[0].find("unix_ns\":") + 9));
  EXPECT_EQ(started % 1000, 0u);
  EXPECT_GT(started, 1'600'000'000'000'000'000ull);
}

struct RateCase {
  const char* name;
  double recordHz;
  double tickHz;
  std::uint32_t stride;
  const char* rates;  // as the header shows them
};

class RecorderRateTest : public RecorderTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RecorderRateTest, RatesAreCorrectedAndGiveTheStride) {
  RecorderConfig config = configAt("rates.jsonl");
  config.record_hz = GetParam().recordHz;
  config.tick_hz = GetParam().tickHz;
  {
    LocalizationRecorder recorder(config);
    EXPECT_EQ(recorder.stride(), GetParam().stride);
  }
  EXPECT_NE(lines(config.path).at(0).find(GetParam().rates), std::string::npos) << lines(config.path).at(0);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Rates, RecorderRateTest,
    ::testing::Values(RateCase{"Defaults", 20.0, 100.0, 5, R"("tick_hz":100,"record_hz":20,)"},
                      RateCase{"Thirty", 30.0, 100.0, 4, R"("tick_hz":100,"record_hz":30,)"},
                      RateCase{"FasterThanTicks", 200.0, 100.0, 1, R"("tick_hz":100,"record_hz":200,)"},
                      RateCase{"ZeroRecord", 0.0, 100.0, 5, R"("tick_hz":100,"record_hz":20,)"},
                      RateCase{"NegativeRecordNaNTick", -5.0, kNaN, 5, R"("tick_hz":100,"record_hz":20,)"},
                      RateCase{"InfiniteRecord", kInf, 50.0, 3, R"("tick_hz":50,"record_hz":20,)"},
                      RateCase{"Fractional", 12.5, 100.0, 8, R"("tick_hz":100,"record_hz":12.5,)"},
                      RateCase{"StrideClamped", 1e-300, 100.0, 4294967295u, R"("record_hz":1e-300,)"}),
    caseName);

TEST_F(RecorderTest, HeaderTextsStayOnOneLine) {
  RecorderConfig config = configAt("texts.jsonl");
  config.robot_json = "{\n  \"name\": \"r1\",\r\n  \"wheels\": 4\n}";
  config.sensors_json = R"([{"id":1}])";
  config.table_map_json = "";
  config.notes = std::string("say \"hi\"\\\tnow\x01") + "\x7f\xc3\xa9";
  config.particle_count_hint = -3;
  { LocalizationRecorder recorder(config); }
  const auto written = lines(config.path);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find(R"("particle_count":-3,)"), std::string::npos);
  EXPECT_NE(written[0].find(R"("robot":{   "name": "r1",    "wheels": 4 },)"), std::string::npos);
  EXPECT_NE(written[0].find(R"("sensors":[{"id":1}],"table_map":null,)"), std::string::npos);
  EXPECT_NE(written[0].find(std::string(R"("notes":"say \"hi\"\\\tnow\u0001)") + "\x7f\xc3\xa9\"}"),
            std::string::npos)
      << written[0];
}

TEST_F(RecorderTest, EmptyTextsBecomeNullAndEmptyList) {
  RecorderConfig config = configAt("empty.jsonl");
  config.robot_json.clear();
  config.sensors_json.clear();
  config.table_map_json.clear();
  { LocalizationRecorder recorder(config); }
  EXPECT_NE(lines(config.path).at(0).find(R"("robot":null,"sensors":[],"table_map":null,)"), std::string::npos);
}

TEST_F(RecorderTest, FrameLineWithOneParticle) {
  const RecorderConfig config = configAt("frame.jsonl");
  {
    LocalizationRecorder recorder(config);
    Frame frame;
    frame.particles.push_back(Particle{foundation::Pose{}, 1.0});
    EXPECT_TRUE(recorder.recordFrame(std::move(frame), false));
  }
  const auto written = lines(config.path);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(withoutTime(written[1]),
            R"({"kind":"frame","t_ns":T,"pose":[0,0,0],"sigma":[0,0,0],"odom_delta":[],)"
            R"("particles":[[0,0,0,1]],"observations":[],"resampled":false})");
}

TEST_F(RecorderTest, FrameLineWithSightingsAndNumbersAsWritten) {
  const RecorderConfig config = configAt("sightings.jsonl");
  {
    LocalizationRecorder recorder(config);
    Frame frame;
    frame.pose.position = {0.1f, -2.5f, 7.0f};
    frame.pose.heading = 1.5f;
    frame.sigma = {0.25, kInf, kNaN};
    foundation::Pose delta;
    delta.position.x() = 0.5f;
    frame.odom_delta = delta;
    frame.particles = {Particle{frame.pose, kNaN}, Particle{foundation::Pose{}, 0.5}};
    Observation::SurfaceMeasurement line;
    line.sensor = {5.0f, -2.0f};
    Observation::SurfaceMeasurement wall;
    wall.kind = static_cast<Observation::SurfaceKind>(7);  // every non-line kind is a wall
    wall.detected = false;
    wall.sigma_cm = 0.5;
    frame.observations = {line, wall};
    frame.observation_pose = delta;
    frame.observation_sigma = Eigen::Vector3d(0.01, 0.01, kInf);
    frame.resampled = true;
    recorder.recordFrame(std::move(frame), false);
  }
  const std::string observationTail =
      R"("measured_distance_cm":null,"pose":[0.5,0,0],"pose_sigma":[0.01,0.01,0]})";
  EXPECT_EQ(withoutTime(lines(config.path).at(1)),
            R"({"kind":"frame","t_ns":T,"pose":[0.10000000149011612,-2.5,1.5],"sigma":[0.25,0,0],)"
            R"("odom_delta":[0.5,0,0],"particles":[[0.10000000149011612,-2.5,1.5,0],[0,0,0,0.5]],)"
            R"("observations":[{"surface_kind":"line","detected":true,"sensor_offset_cm":[5,-2],"sigma_cm":1,)" +
                observationTail +
                R"(,{"surface_kind":"wall","detected":false,"sensor_offset_cm":[0,0],"sigma_cm":0.5,)" +
                observationTail + R"(],"resampled":true})");
}

struct StrideCase {
  const char* name;
  double recordHz;
  std::vector<int> written;  // indices of the offered frames that reach the file (7 is forced)
};

class RecorderStrideTest : public RecorderTest, public ::testing::WithParamInterface<StrideCase> {};

TEST_P(RecorderStrideTest, WritesEveryStrideFrameAndEveryForcedOne) {
  RecorderConfig config = configAt("stride.jsonl");
  config.record_hz = GetParam().recordHz;
  {
    LocalizationRecorder recorder(config);
    for (int i = 0; i < 12; ++i) {
      recorder.recordFrame(frameAt(static_cast<float>(i)), i == 7);
    }
  }
  const auto written = lines(config.path);
  std::vector<int> indices;
  for (std::size_t i = 1; i < written.size(); ++i) {
    const auto at = written[i].find(R"("pose":[)") + 8;
    indices.push_back(std::stoi(written[i].substr(at)));
  }
  EXPECT_EQ(indices, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Strides, RecorderStrideTest,
                         ::testing::Values(StrideCase{"Five", 20.0, {0, 5, 7, 10}}, StrideCase{"Four", 30.0, {0, 4, 7, 8}},
                                           StrideCase{"One", 200.0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}),
                         caseName);

TEST_F(RecorderTest, MissingDirectoriesAreCreated) {
  const RecorderConfig config = configAt("a/b/c/run.jsonl");
  LocalizationRecorder recorder(config);
  EXPECT_TRUE(recorder.isOpen());
  EXPECT_TRUE(fs::is_regular_file(config.path));
}

TEST_F(RecorderTest, ParentThatIsAFileFailsTheOpenWithANotice) {
  std::ofstream(dir_ / "plain").put('x');
  const RecorderConfig config = configAt("plain/run.jsonl");
  ::testing::internal::CaptureStderr();
  LocalizationRecorder recorder(config);
  const std::string notice = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(recorder.isOpen());
  EXPECT_EQ(notice, "[localization::Recorder] failed to open '" + config.path + "': Not a directory\n");
  EXPECT_FALSE(recorder.recordFrame(frameAt(0.0f), true));
  recorder.stop();
}

TEST_F(RecorderTest, StopWritesEveryQueuedFrameOnce) {
  RecorderConfig config = configAt("drain.jsonl");
  config.record_hz = 100.0;
  LocalizationRecorder recorder(config);
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(recorder.recordFrame(frameAt(static_cast<float>(i)), false));
  }
  recorder.stop();
  EXPECT_FALSE(recorder.isOpen());
  EXPECT_FALSE(recorder.recordFrame(frameAt(0.0f), true));
  recorder.stop();
  const auto written = lines(config.path);
  ASSERT_EQ(written.size(), 501u);
  EXPECT_NE(written.back().find(R"("pose":[499,)"), std::string::npos);
}

TEST_F(RecorderTest, AHeaderTheFileCannotTakeFailsTheOpeningWithANotice) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  RecorderConfig config;
  config.path = "/dev/full";
  ::testing::internal::CaptureStderr();
  LocalizationRecorder recorder(config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[localization::Recorder] failed to write header to '/dev/full'\n");
  EXPECT_FALSE(recorder.isOpen());
  EXPECT_FALSE(recorder.recordFrame(frameAt(1.0f), true));
}

// Writing to a pipe whose reader has gone fails (with the broken-pipe signal
// ignored for the test, as a Python process ignores it).
class IgnoredBrokenPipe {
 public:
  IgnoredBrokenPipe() : previous_(std::signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoredBrokenPipe() { std::signal(SIGPIPE, previous_); }
  IgnoredBrokenPipe(const IgnoredBrokenPipe&) = delete;
  IgnoredBrokenPipe& operator=(const IgnoredBrokenPipe&) = delete;

 private:
  void (*previous_)(int);
};

struct WriteFailureCase {
  const char* name;
  std::size_t flushEveryFrames;  // 0: the default
  bool failsWhileRunning;        // else the frame waits in the buffer until the last flush
};

class RecorderWriteFailureTest : public RecorderTest, public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(RecorderWriteFailureTest, WriteFailureIsReportedOnceAndClosesTheRecording) {
  const IgnoredBrokenPipe ignored;
  const int reader = pipeReader();
  ASSERT_GE(reader, 0);
  RecorderConfig config;
  config.path = pipePath();
  config.flush_every_frames = GetParam().flushEveryFrames;
  ::testing::internal::CaptureStderr();
  LocalizationRecorder recorder(config);
  EXPECT_TRUE(recorder.isOpen());
  ::close(reader);  // the header is in the pipe; the frame below meets no reader
  EXPECT_TRUE(recorder.recordFrame(frameAt(1.0f), true));
  if (GetParam().failsWhileRunning) {
    EXPECT_TRUE(awaitTrue([&] { return !recorder.isOpen(); }));
    EXPECT_FALSE(recorder.recordFrame(frameAt(2.0f), true));
  }
  recorder.stop();
  EXPECT_FALSE(recorder.isOpen());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[localization::Recorder] write failed for '" + config.path + "'\n");
}

INSTANTIATE_TEST_SUITE_P(Flushes, RecorderWriteFailureTest,
                         ::testing::Values(WriteFailureCase{"FlushedEveryFrame", 1, true},
                                           WriteFailureCase{"FlushedAtTheEnd", 0, false}),
                         caseName);

enum class SecondPath { Same, Symlink, HardLink, OtherFile };

struct SharedFileCase {
  const char* name;
  SecondPath second;
  bool sameFile;
};

class RecorderSharedFileTest : public RecorderTest, public ::testing::WithParamInterface<SharedFileCase> {};

// A second recording of the process that opens the file of an open one, by any
// name, closes that one first (its buffered frames reach the file before the
// truncation), so the file holds the second recording alone. Another file
// leaves the first recording alone.
TEST_P(RecorderSharedFileTest, OpeningTheFileOfAnOpenRecordingClosesThatOneFirst) {
  const SharedFileCase& c = GetParam();
  RecorderConfig first = configAt("first.jsonl");
  first.record_hz = first.tick_hz;
  LocalizationRecorder running(first);
  for (int i = 0; i < 50; ++i) {  // the last of them wait in the stream's buffer
    ASSERT_TRUE(running.recordFrame(frameAt(static_cast<float>(i)), false));
  }

  RecorderConfig second = configAt("second.jsonl");
  second.record_hz = second.tick_hz;
  switch (c.second) {
    case SecondPath::Same: second.path = first.path; break;
    case SecondPath::Symlink: fs::create_symlink(first.path, second.path); break;
    case SecondPath::HardLink: fs::create_hard_link(first.path, second.path); break;
    case SecondPath::OtherFile: break;
  }
  ::testing::internal::CaptureStderr();
  LocalizationRecorder taking(second);
  ASSERT_TRUE(taking.isOpen());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(taking.recordFrame(frameAt(100.0f + static_cast<float>(i)), false));
  }
  EXPECT_EQ(running.recordFrame(frameAt(99.0f), true), !c.sameFile);
  EXPECT_EQ(running.isOpen(), !c.sameFile);
  const std::string notice = ::testing::internal::GetCapturedStderr();
  running.stop();
  taking.stop();

  if (c.sameFile) {
    EXPECT_EQ(notice, "[localization::Recorder] stopped the recording to '" + first.path +
                          "': a new recording to '" + second.path + "' opens the same file\n");
  } else {
    EXPECT_EQ(notice, "");
  }
  const auto written = testing::intactRecordingLines(first.path);
  ASSERT_EQ(written.size(), c.sameFile ? 6u : 52u);
  EXPECT_NE(written[1].find(c.sameFile ? R"("pose":[100,)" : R"("pose":[0,)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Paths, RecorderSharedFileTest,
                         ::testing::Values(SharedFileCase{"SamePath", SecondPath::Same, true},
                                           SharedFileCase{"ThroughASymlink", SecondPath::Symlink, true},
                                           SharedFileCase{"ThroughAHardLink", SecondPath::HardLink, true},
                                           SharedFileCase{"AnotherFile", SecondPath::OtherFile, false}),
                         caseName);

// A stop called while another thread already stops the recording returns only
// once the file is closed: the recording that takes the file over here stops
// the first one while that one still drains a long queue, and must not truncate
// the file under its last writes.
TEST_F(RecorderTest, TakingOverAFileWaitsForAStopThatIsUnderWay) {
  RecorderConfig first = configAt("busy.jsonl");
  first.record_hz = first.tick_hz;
  LocalizationRecorder draining(first);
  Particle particle;
  particle.pose.position.x() = 0.123456789f;
  particle.pose.position.y() = -9.87654321f;
  particle.pose.heading = 1.23456789f;
  particle.weight = 1.0 / 3.0;
  for (int i = 0; i < 50; ++i) {  // a long queue for the writer
    Frame frame = frameAt(static_cast<float>(i));
    frame.particles.assign(4000, particle);
    ASSERT_TRUE(draining.recordFrame(std::move(frame), true));
  }
  std::thread stopper([&] { draining.stop(); });
  while (draining.recordFrame(frameAt(0.0f), true)) {
    // refused as soon as the stop is under way
  }
  RecorderConfig second = first;
  second.notes = "second";
  ::testing::internal::CaptureStderr();
  LocalizationRecorder taking(second);
  (void)::testing::internal::GetCapturedStderr();
  stopper.join();
  ASSERT_TRUE(taking.isOpen());
  taking.stop();

  const auto written = testing::intactRecordingLines(first.path);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find(R"("notes":"second")"), std::string::npos);
}

// Opening another file leaves an open recording where it was: a later
// recording of its own file still finds it and stops it.
TEST_F(RecorderTest, RecordingsOfOtherFilesStayKnownToLaterOpens) {
  RecorderConfig a = configAt("a.jsonl");
  RecorderConfig b = configAt("b.jsonl");
  std::ofstream(b.path) << "left over from an earlier run\n";
  LocalizationRecorder first(a);
  LocalizationRecorder other(b);
  ::testing::internal::CaptureStderr();
  LocalizationRecorder taking(a);
  const std::string notice = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(first.isOpen());
  EXPECT_TRUE(other.isOpen());
  EXPECT_TRUE(taking.isOpen());
  EXPECT_EQ(notice, "[localization::Recorder] stopped the recording to '" + a.path + "': a new recording to '" +
                        a.path + "' opens the same file\n");
}

// Devices keep nothing that a second writer could spoil: recordings share them.
TEST_F(RecorderTest, RecordingsShareTheNullDevice) {
  if (!fs::exists("/dev/null")) {
    GTEST_SKIP() << "no /dev/null";
  }
  RecorderConfig config;
  config.path = "/dev/null";
  LocalizationRecorder first(config);
  LocalizationRecorder second(config);
  EXPECT_TRUE(first.isOpen());
  EXPECT_TRUE(second.isOpen());
}

struct OverflowCase {
  const char* name;
  int frames;             // queued behind the frame being written
  std::size_t particles;  // in each of them
  int dropped;            // the oldest ones
};

class RecorderOverflowTest : public RecorderTest, public ::testing::WithParamInterface<OverflowCase> {};

// The writer is held inside the write of a large first frame by a pipe that
// nobody reads yet; then the frames are queued behind it. The queue is bounded
// by its frame count and by the particles it holds.
TEST_P(RecorderOverflowTest, OverflowDropsTheOldestAndReportsTheirNumber) {
  const OverflowCase& c = GetParam();
  const int reader = pipeReader();
  ASSERT_GE(reader, 0);

  RecorderConfig config;
  config.path = pipePath();
  config.record_hz = 100.0;
  ::testing::internal::CaptureStderr();
  LocalizationRecorder recorder(config);
  ASSERT_TRUE(recorder.isOpen());

  Frame blocker;
  blocker.particles.assign(20000, Particle{});  // far more than the pipe holds
  ASSERT_TRUE(recorder.recordFrame(std::move(blocker), false));
  ASSERT_TRUE(awaitTrue([&] {  // more than the header: the writer is inside the blocker's write
    int available = 0;
    return ::ioctl(reader, FIONREAD, &available) == 0 && available > 4096;
  }));
  for (int i = 0; i < c.frames; ++i) {
    Frame frame = frameAt(static_cast<float>(i));
    frame.particles.resize(c.particles);
    ASSERT_TRUE(recorder.recordFrame(std::move(frame), false));
  }

  std::string received;
  std::thread drain([&] {
    ::fcntl(reader, F_SETFL, 0);  // blocking reads until the recorder closes the pipe
    char buffer[65536];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  recorder.stop();
  drain.join();
  ::close(reader);

  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[localization::Recorder] queue overflow: dropped " + std::to_string(c.dropped) + " frame(s)\n");
  std::istringstream stream(received);
  std::vector<std::string> written;
  for (std::string line; std::getline(stream, line);) {
    written.push_back(line);
  }
  ASSERT_EQ(written.size(), 1u + 1u + static_cast<std::size_t>(c.frames - c.dropped));
  EXPECT_NE(written[2].find(R"("pose":[)" + std::to_string(c.dropped) + ","), std::string::npos);
  EXPECT_NE(written.back().find(R"("pose":[)" + std::to_string(c.frames - 1) + ","), std::string::npos);
}

// 1024 frames by the frame bound; six frames of 300,000 particles by the
// particle budget (seven would exceed it), whatever the frame bound.
static_assert(6 * 300000 <= LocalizationRecorder::kMaxQueuedParticles &&
              7 * 300000 > LocalizationRecorder::kMaxQueuedParticles);

INSTANTIATE_TEST_SUITE_P(Bounds, RecorderOverflowTest,
                         ::testing::Values(OverflowCase{"EmptyFrames", 1100, 0, 76},
                                           OverflowCase{"DefaultParticleCount", 1100, 128, 76},
                                           OverflowCase{"LargeParticleSets", 20, 300000, 14}),
                         caseName);

// A recording belongs to the process that opened it. A forked child finds the
// recording it inherited closed: it queues no frame into the parent's copy and
// lets go of it without writing. The parent's recording goes on, and its file
// keeps every frame once.
TEST_F(RecorderTest, AForkedChildFindsItsParentsRecordingClosed) {
  RecorderConfig config = configAt("parent.jsonl");
  config.record_hz = config.tick_hz;
  config.flush_every_frames = 1000;  // the frames are in the parent's buffer at the fork
  auto recorder = std::make_unique<LocalizationRecorder>(config);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(recorder->recordFrame(frameAt(static_cast<float>(i)), true));
  }
  const auto child = [&] {
    const bool closed = !recorder->isOpen();
    const bool refused = !recorder->recordFrame(frameAt(99.0f), true);
    const bool letGo = !recorder->stop();
    recorder.reset();
    return closed && refused && letGo ? 0 : 1;
  };
  EXPECT_EQ(tarvio::testing::runInForkedChild(child), 0);
  ASSERT_TRUE(recorder->recordFrame(frameAt(10.0f), true));
  recorder.reset();
  const auto written = testing::intactRecordingLines(config.path);
  ASSERT_EQ(written.size(), 12u);
  EXPECT_NE(written.back().find(R"("pose":[10,)"), std::string::npos) << written.back();
}

// Whether every thread of this process but the calling one sleeps. Thread ids
// are those of /proc, whose pid namespace may not be this process's.
bool otherThreadsSleep() {
  const std::string self = fs::read_symlink("/proc/thread-self").filename().string();
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    const std::string thread = task.path().filename().string();
    if (thread != self && !tarvio::testing::threadSleeps(static_cast<pid_t>(std::stol(thread)))) {
      return false;
    }
  }
  return true;
}

// Pids are reused. A process P records and forks C, and P ends; C's next child
// G gets P's pid. The recording is still not G's: dropping it returns at once
// and writes nothing (not P's buffered frames a second time), and the file
// keeps P's frames once.
TEST_F(RecorderTest, AGrandchildWithTheOpenersPidLetsGoOfTheRecordingItInherited) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reports the fork handlers' unlocks in the child of a threaded process (the opener)"
                  " as unlocks by another thread";
#endif
  RecorderConfig config = configAt("opener.jsonl");
  config.record_hz = config.tick_hz;
  config.flush_every_frames = 1000;
  // P records five frames, which are still in its buffer when it forks C: the
  // writer sleeps once it has taken every frame. P's recording is closed on
  // its way out; G drops its copy.
  const int result = tarvio::testing::runInTheOpenersNamesake([&]() -> tarvio::testing::NamesakePart {
    auto recorder = std::make_shared<LocalizationRecorder>(config);
    for (int i = 0; i < 5; ++i) {
      if (!recorder->recordFrame(frameAt(static_cast<float>(i)), true)) {
        return {};
      }
    }
    if (!awaitTrue(otherThreadsSleep)) {
      return {};
    }
    return [recorder]() mutable {
      recorder.reset();
      return 0;
    };
  });
  if (result == tarvio::testing::kNoPrivatePidNamespace) {
    GTEST_SKIP() << "no private pid namespace here (unshare: EPERM)";
  }
  EXPECT_EQ(result, 0) << "the grandchild's end: 114 is SIGALRM, a freeze";
  const auto written = testing::intactRecordingLines(config.path);
  EXPECT_EQ(written.size(), 6u);
}

}  // namespace
}  // namespace libtvo::localization
