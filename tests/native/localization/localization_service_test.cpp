#include "../support/ForkProbe.h"
#include "../support/TemporaryDirectory.h"
#include "ScriptedOdometry.h"
#include "test_helpers.h"

#include <libtvo/localization/Localization.h>
#include <libtvo/localization/ParticleFilter.h>
#include <libtvo/threading/ThreadManager.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace libtvo::localization {
namespace {

namespace fs = std::filesystem;
using foundation::Pose;
using testing::ScriptedOdometry;

constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::makeObservation;
using testing::makePose;

LocalizationConfig fastTicks() {
  LocalizationConfig config;
  config.tick_period_ms = 1;
  return config;
}

class LocalizationServiceTest : public ::testing::Test {
 protected:

  RecorderConfig everyTick(const std::string& name) const {
    RecorderConfig config;
    config.path = (dir_ / name).string();
    config.record_hz = config.tick_hz;
    return config;
  }

  static std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) {
      result.push_back(line);
    }
    return result;
  }

  ::tarvio::testing::TemporaryDirectory temporary_{"tarvio-service-"};
  fs::path dir_ = temporary_.path();
  std::shared_ptr<ScriptedOdometry> odometry_ = std::make_shared<ScriptedOdometry>();
};

TEST_F(LocalizationServiceTest, ZeroOdometrySeedsAtTheOriginThenPredictsZeroDeltas) {
  odometry_->setStepped(true);
  Localization service(odometry_, LocalizationConfig{}, std::nullopt);
  const RecorderConfig recording = everyTick("zero.jsonl");
  ASSERT_TRUE(service.enableRecording(recording));
  for (int tick = 0; tick < 4; ++tick) {
    ASSERT_TRUE(odometry_->serve(Pose{}));
  }
  ASSERT_TRUE(odometry_->awaitReader());
  EXPECT_LT(service.getPose().position.norm(), 0.01f);
  odometry_->setStepped(false);
  service.stop();
  ASSERT_TRUE(service.enableRecording(everyTick("other.jsonl")));  // closes the first recording

  const auto written = lines(recording.path);
  ASSERT_GE(written.size(), 5u);
  EXPECT_NE(written[1].find(R"("odom_delta":[],)"), std::string::npos);  // the seeding tick predicts nothing
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_NE(written[i].find(R"("odom_delta":[0,0,0],)"), std::string::npos) << written[i];
  }
}

// A worker forked while the service's tick thread runs back to back reads the
// estimate of the service it inherited: the tick thread is not in the child, so
// its hold on the service's lock must not be either. The parent must not
// deadlock.
TEST_F(LocalizationServiceTest, ForkedChildReadsTheEstimateOfAServiceWhoseTickThreadRuns) {
  odometry_->setPose(makePose(0.3f, -0.2f, 0.5f));
  LocalizationConfig busy;
  busy.tick_period_ms = 0;
  busy.particle_count = 2000;
  Localization service(odometry_, busy, std::nullopt);
  ASSERT_TRUE(odometry_->awaitReads(3));
  const auto child = [&] { return std::isfinite(service.getPose().heading) ? 0 : 1; };
  const std::vector<int> failed = tarvio::testing::forkWhileBusy(0, [] {}, 100, child);
  EXPECT_TRUE(failed.empty()) << failed.size() << " children failed, the first with " << failed.front();
}

// The service's lock is held by a caller whose odometry read is slow at the
// moment of the fork; the child reads the estimate.
TEST_F(LocalizationServiceTest, ForkedChildReadsTheEstimateWhileAnObserveHeldTheServiceAtTheFork) {
  struct SlowOdometry : ScriptedOdometry {
    std::function<void()> duringNextRead;
    Pose getPose() override {
      if (duringNextRead) {
        std::exchange(duringNextRead, nullptr)();
      }
      return ScriptedOdometry::getPose();
    }
  };
  auto odometry = std::make_shared<SlowOdometry>();
  Localization service(odometry, fastTicks(), std::nullopt);
  service.stop();  // only the observing thread reads the odometry now
  const auto observeWhileHeld = [&](const std::function<void()>& whileHeld) {
    odometry->duringNextRead = whileHeld;
    service.observe(makeObservation(makePose(1.0f, 2.0f, 0.0f), {0.001, 0.001, 0.001}));
  };
  const auto child = [&] { return service.getPose().position.x() > 0.5f ? 0 : 1; };
  EXPECT_EQ(tarvio::testing::forkWhileHeld(observeWhileHeld, child), 0);
}

// A parent's thread is inside stop() at the fork, waiting for the tick thread,
// which is held in an odometry read. The child stops the service it inherited,
// and that returns: the switch locks are made anew in the child.
TEST_F(LocalizationServiceTest, ForkedChildStopsAServiceThatAParentsThreadWasStopping) {
  struct HeldOdometry : ScriptedOdometry {
    std::function<void()> duringRead;  // set before `armed`
    std::atomic<bool> armed{false};
    std::atomic<bool> reading{false};
    Pose getPose() override {
      if (armed.exchange(false)) {
        reading.store(true);
        duringRead();
      }
      return ScriptedOdometry::getPose();
    }
  };
  auto odometry = std::make_shared<HeldOdometry>();
  auto& manager = threading::ThreadManager::instance();
  const std::size_t daemonsBefore = manager.daemon_count();
  Localization service(odometry, fastTicks(), std::nullopt);
  const auto stopWhileHeld = [&](const std::function<void()>& whileHeld) {
    odometry->duringRead = [&, whileHeld] {
      while (manager.daemon_count() != daemonsBefore) {  // the stop has taken the daemon out: it is under way
        std::this_thread::yield();
      }
      whileHeld();
    };
    odometry->armed.store(true);
    while (!odometry->reading.load()) {
      std::this_thread::yield();
    }
    service.stop();
  };
  const auto child = [&] {
    service.stop();
    return 0;
  };
  EXPECT_EQ(tarvio::testing::forkWhileHeld(stopWhileHeld, child), 0);
}

TEST_F(LocalizationServiceTest, TickThreadSurvivesThrowingReads) {
  odometry_->setThrowing(true);
  Localization service(odometry_, fastTicks(), std::nullopt);
  ASSERT_TRUE(odometry_->awaitReads(5));
  EXPECT_EQ(service.getPose().position, Eigen::Vector3f::Zero());

  odometry_->setPose(makePose(0.3f, -0.2f, 0.5f));
  odometry_->setThrowing(false);
  ASSERT_TRUE(odometry_->awaitReads(2));
  const Pose estimate = service.getPose();
  EXPECT_NEAR(estimate.position.x(), 0.3f, 0.01f);
  EXPECT_NEAR(estimate.position.y(), -0.2f, 0.01f);
  EXPECT_NEAR(estimate.heading, 0.5f, 0.05f);
}

struct OdometryScriptCase {
  const char* name;
  std::vector<Pose> readings;  // one a tick
  float travelled;             // how far from the origin the estimate ends (m)
};

class OdometryScriptTest : public LocalizationServiceTest,
                           public ::testing::WithParamInterface<OdometryScriptCase> {};

constexpr float kFloatNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kFloatInf = std::numeric_limits<float>::infinity();

// A reading that is not finite is skipped: the next tick measures from the
// last good one. A heading difference that overflows re-bases like a jump.
TEST_P(OdometryScriptTest, ReadingsThatAreNotFiniteAreSkipped) {
  odometry_->setStepped(true);
  Localization service(odometry_, LocalizationConfig{}, std::nullopt);
  for (const Pose& reading : GetParam().readings) {
    ASSERT_TRUE(odometry_->serve(reading));
    ASSERT_TRUE(odometry_->awaitReader());
  }
  const Pose estimate = service.getPose();
  odometry_->setStepped(false);
  EXPECT_TRUE(isFinitePose(estimate));
  EXPECT_NEAR(estimate.position.norm(), GetParam().travelled, 0.01f);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, OdometryScriptTest,
    ::testing::Values(
        OdometryScriptCase{"NaNPosition", {Pose{}, makePose(kFloatNaN, 0.0f, 0.0f), makePose(0.1f, 0.0f, 0.0f)}, 0.1f},
        OdometryScriptCase{"InfiniteHeading",
                           {Pose{}, makePose(0.0f, 0.0f, kFloatInf), makePose(0.1f, 0.0f, 0.0f)}, 0.1f},
        OdometryScriptCase{"NaNFirstReading", {makePose(0.0f, kFloatNaN, 0.0f), makePose(0.3f, 0.0f, 0.0f),
                                               makePose(0.4f, 0.0f, 0.0f)}, 0.4f},
        OdometryScriptCase{"HeadingDifferenceOverflows", {makePose(0.0f, 0.0f, 3e38f), makePose(0.0f, 0.0f, -3e38f),
                                                          makePose(0.1f, 0.0f, -3e38f)}, 0.1f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalizationServiceTest, SeedingByObservationKeepsTheEstimateWhereTheObservedPoseIsNotFinite) {
  Localization service(nullptr, fastTicks(), std::nullopt);
  service.observe(makeObservation(makePose(1.0f, 2.0f, 0.5f), {0.001, 0.001, 0.001}));
  service.observe(makeObservation(makePose(kFloatNaN, 3.0f, kFloatInf), {0.001, 0.001, 0.001}));
  const Pose estimate = service.getPose();
  EXPECT_NEAR(estimate.position.x(), 1.0f, 0.001f);
  EXPECT_NEAR(estimate.position.y(), 3.0f, 0.001f);
  EXPECT_NEAR(estimate.heading, 0.5f, 0.001f);
}

TEST_F(LocalizationServiceTest, ObserveBeforeTheFirstTickSeedsThereAndTheTickPredictsFromItsRead) {
  odometry_->setPose(makePose(1.0f, 0.0f, 0.0f));
  odometry_->setStepped(true);
  Localization service(odometry_, LocalizationConfig{}, std::nullopt);
  ASSERT_TRUE(odometry_->awaitReader());  // the first tick waits for its pose

  service.observe(makeObservation(makePose(5.0f, 5.0f, 0.0f), {0.01, 0.01, 0.01}));
  EXPECT_NEAR(service.getPose().position.x(), 5.0f, 0.01f);

  ASSERT_TRUE(odometry_->serve(makePose(1.1f, 0.0f, 0.0f)));
  ASSERT_TRUE(odometry_->awaitReader());
  EXPECT_NEAR(service.getPose().position.x(), 5.1f, 0.01f);
  EXPECT_NEAR(service.getPose().position.y(), 5.0f, 0.01f);
  odometry_->setStepped(false);
}

TEST_F(LocalizationServiceTest, ObservePassesOverAnOdometryReadingThatIsNotFinite) {
  odometry_->setStepped(true);
  Localization service(odometry_, LocalizationConfig{}, std::nullopt);
  ASSERT_TRUE(odometry_->serve(Pose{}));
  ASSERT_TRUE(odometry_->awaitReader());
  odometry_->setPose(makePose(kFloatNaN, 0.0f, 0.0f));
  service.observe(makeObservation(makePose(1.0f, 1.0f, 0.0f), {0.001, 0.001, 0.001}));
  ASSERT_TRUE(odometry_->serve(makePose(0.1f, 0.0f, 0.0f)));  // measured from the tick's (0, 0, 0)
  ASSERT_TRUE(odometry_->awaitReader());
  const Pose estimate = service.getPose();
  odometry_->setStepped(false);
  EXPECT_NEAR(estimate.position.x(), 1.1f, 0.01f);
  EXPECT_NEAR(estimate.position.y(), 1.0f, 0.01f);
}

TEST_F(LocalizationServiceTest, ObserveAppliesTheObservationBeforeAThrowingReadPropagates) {
  odometry_->setThrowing(true);
  Localization service(odometry_, fastTicks(), std::nullopt);
  EXPECT_THROW(service.observe(makeObservation(makePose(2.0f, 1.0f, 0.0f), {0.01, 0.01, 0.01})),
               std::runtime_error);
  EXPECT_NEAR(service.getPose().position.x(), 2.0f, 0.01f);
}

TEST_F(LocalizationServiceTest, WithoutOdometryObservationsPassThrough) {
  Localization service(nullptr, fastTicks(), std::nullopt);
  service.observe(makeObservation(makePose(1.0f, 2.0f, 0.5f), {0.001, 0.001, 0.001}));
  service.observe(makeObservation(makePose(-1.0f, 0.5f, -0.5f), {0.001, 0.001, 0.001}));
  const Pose estimate = service.getPose();
  EXPECT_NEAR(estimate.position.x(), -1.0f, 0.001f);
  EXPECT_NEAR(estimate.position.y(), 0.5f, 0.001f);
  EXPECT_NEAR(estimate.heading, -0.5f, 0.001f);
}

TEST_F(LocalizationServiceTest, StartAndStopAreIdempotent) {
  auto& manager = threading::ThreadManager::instance();
  const std::size_t before = manager.daemon_count();
  Localization service(odometry_, fastTicks(), std::nullopt);
  service.start();
  EXPECT_EQ(manager.daemon_count(), before + 1);
  service.stop();
  service.stop();
  EXPECT_EQ(manager.daemon_count(), before);

  // The filter survives a restart; observe and getPose work while stopped.
  service.observe(makeObservation(makePose(0.5f, 0.0f, 0.0f), {0.01, 0.01, 0.01}));
  EXPECT_NEAR(service.getPose().position.x(), 0.5f, 0.02f);
  service.start();
  EXPECT_EQ(manager.daemon_count(), before + 1);
}

TEST_F(LocalizationServiceTest, OneSeedAndOneInputSequenceGiveIdenticalEstimates) {
  auto other = std::make_shared<ScriptedOdometry>();
  odometry_->setStepped(true);
  other->setStepped(true);
  Localization first(odometry_, LocalizationConfig{}, std::nullopt);
  Localization second(other, LocalizationConfig{}, std::nullopt);
  const Observation observation = makeObservation(makePose(0.2f, 0.1f, 0.3f), {0.05, 0.05, kInf});
  for (int tick = 0; tick < 12; ++tick) {
    const Pose pose = makePose(0.02f * tick, 0.01f * tick, 0.05f * tick);
    ASSERT_TRUE(odometry_->serve(pose));
    ASSERT_TRUE(other->serve(pose));
    ASSERT_TRUE(odometry_->awaitReader());
    ASSERT_TRUE(other->awaitReader());
    if (tick == 6) {
      first.observe(observation);
      second.observe(observation);
    }
  }
  EXPECT_EQ(first.getPose().position, second.getPose().position);
  EXPECT_EQ(first.getPose().heading, second.getPose().heading);
  odometry_->setStepped(false);
  other->setStepped(false);
}

Observation withSightings(int count) {
  Observation observation = makeObservation(makePose(0.5f, 0.5f, 0.0f), {0.01, 0.01, 0.01});
  observation.surface_measurements.resize(static_cast<std::size_t>(count));
  return observation;
}

TEST_F(LocalizationServiceTest, PendingSightingsAccumulateOnlyWhileRecordingAndStayBounded) {
  Localization service(nullptr, fastTicks(), std::nullopt);
  for (int i = 0; i < 10; ++i) {
    service.observe(withSightings(4));
  }
  EXPECT_EQ(service.pendingSurfaceMeasurementCount(), 0u);

  ASSERT_TRUE(service.enableRecording(everyTick("pending.jsonl")));
  service.stop();
  for (int i = 0; i < 2600; ++i) {
    service.observe(withSightings(4));
  }
  EXPECT_EQ(service.pendingSurfaceMeasurementCount(), Localization::kMaxPendingSurfaceMeasurements);
}

TEST_F(LocalizationServiceTest, ARecordedTickTakesThePendingSightings) {
  Localization service(odometry_, fastTicks(), std::nullopt);
  service.stop();
  const RecorderConfig recording = everyTick("taken.jsonl");
  ASSERT_TRUE(service.enableRecording(recording));
  service.observe(withSightings(3));
  EXPECT_EQ(service.pendingSurfaceMeasurementCount(), 3u);
  odometry_->setPose(Pose{});
  service.start();
  ASSERT_TRUE(odometry_->awaitReads(2));
  EXPECT_EQ(service.pendingSurfaceMeasurementCount(), 0u);
  service.stop();
  ASSERT_TRUE(service.enableRecording(everyTick("next.jsonl")));
  const auto written = lines(recording.path);
  ASSERT_GE(written.size(), 2u);
  EXPECT_NE(written[1].find(R"("pose":[0.5,0.5,0],"pose_sigma":[0.01,0.01,0.01]})"), std::string::npos)
      << written[1];
}

TEST_F(LocalizationServiceTest, FailedRecordingSwitchClosesTheRunningOne) {
  Localization service(odometry_, fastTicks(), std::nullopt);
  const RecorderConfig running = everyTick("running.jsonl");
  ASSERT_TRUE(service.enableRecording(running));
  ASSERT_TRUE(odometry_->awaitReads(3));
  std::ofstream(dir_ / "file").put('x');
  RecorderConfig broken = everyTick("file/run.jsonl");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(service.enableRecording(broken));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("failed to open"), std::string::npos);
  const auto closed = lines(running.path);
  ASSERT_TRUE(odometry_->awaitReads(3));
  EXPECT_EQ(lines(running.path), closed);  // nothing more is recorded
  EXPECT_GE(closed.size(), 2u);
}

// Two services take one file in turns from two threads while both tick: each
// switch closes the other's recording before truncating, the services go on
// localizing, and the file holds one intact recording.
// Both services keep ticking while they take one file (under two names) in
// turns, so the ThreadSanitizer build checks the hand-over. Nothing orders the
// two threads: a recording may be taken over by the other service between its
// open and the check of it, and then enableRecording rightly answers false.
// What is guaranteed is that every such false has its notice, and that the file
// ends up holding one intact recording.
TEST_F(LocalizationServiceTest, ServicesTakingOneFileInTurnsLeaveOneIntactRecording) {
  auto otherOdometry = std::make_shared<ScriptedOdometry>();
  Localization first(odometry_, fastTicks(), std::nullopt);
  Localization second(otherOdometry, fastTicks(), std::nullopt);
  const RecorderConfig byName = everyTick("shared.jsonl");
  RecorderConfig byLink = everyTick("shared-link.jsonl");
  fs::create_symlink(byName.path, byLink.path);
  constexpr int kRounds = 10;
  ::testing::internal::CaptureStderr();
  const auto takeInTurns = [](Localization& service, ScriptedOdometry& odometry, const RecorderConfig& config) {
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
      refused += service.enableRecording(config) ? 0 : 1;
      EXPECT_TRUE(odometry.awaitReads(2));  // a tick or two records into it
    }
    return refused;
  };
  int secondRefused = 0;
  std::thread other([&] { secondRefused = takeInTurns(second, *otherOdometry, byLink); });
  const int firstRefused = takeInTurns(first, *odometry_, byName);
  other.join();
  ASSERT_TRUE(odometry_->awaitReads(2));
  ASSERT_TRUE(otherOdometry->awaitReads(2));
  const std::string notices = ::testing::internal::GetCapturedStderr();
  const auto takenOver = [&](const RecorderConfig& from, const RecorderConfig& by) {
    return testing::countOccurrences(notices, "[localization::Recorder] stopped the recording to '" + from.path +
                                                  "': a new recording to '" + by.path + "' opens the same file");
  };
  EXPECT_LE(static_cast<std::size_t>(firstRefused), takenOver(byName, byLink)) << notices;
  EXPECT_LE(static_cast<std::size_t>(secondRefused), takenOver(byLink, byName)) << notices;
  EXPECT_LT(firstRefused + secondRefused, 2 * kRounds) << notices;
  ASSERT_TRUE(first.enableRecording(everyTick("first.jsonl")));  // closes its recording, if it has one open
  ASSERT_TRUE(second.enableRecording(everyTick("second.jsonl")));

  EXPECT_GE(testing::intactRecordingLines(byName.path).size(), 2u);
}

TEST_F(LocalizationServiceTest, StopWaitsAtMostAboutOnePeriod) {
  LocalizationConfig slow;
  slow.tick_period_ms = 1000;
  Localization service(odometry_, slow, std::nullopt);
  ASSERT_TRUE(odometry_->awaitReads(1));
  const auto started = std::chrono::steady_clock::now();
  service.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

// observe on another thread while the tick runs freely: both touch the filter
// only under the service's lock (the ThreadSanitizer build checks that).
TEST_F(LocalizationServiceTest, ObserveOnAnotherThreadWhileTheTickRunsFreely) {
  Localization service(odometry_, fastTicks(), std::nullopt);
  ASSERT_TRUE(odometry_->awaitReads(1));
  const std::uint64_t ticksBefore = odometry_->reads();
  std::thread observer([&] {
    for (int i = 0; i < 200 || odometry_->reads() < ticksBefore + 50; ++i) {
      service.observe(makeObservation(makePose(0.0005f * static_cast<float>(i % 100), 0.0f, 0.0f), {0.01, 0.01, 0.01}));
    }
  });
  for (int step = 0; step < 100; ++step) {
    odometry_->setPose(makePose(0.001f * static_cast<float>(step), 0.0f, 0.0f));
    (void)service.getPose();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  observer.join();
  const Pose estimate = service.getPose();
  EXPECT_TRUE(isFinitePose(estimate));
  EXPECT_LT(estimate.position.norm(), 0.2f);
}

// A particle count whose prediction takes about `target` on this machine (and
// in this build), measured on a set of its own.
std::int32_t particlesForPrediction(std::chrono::milliseconds target) {
  using Clock = std::chrono::steady_clock;
  LocalizationConfig config;
  config.particle_count = 20000;
  ParticleFilter filter(config, std::nullopt);
  filter.initializeLocked(Pose{});
  constexpr int kRounds = 5;
  const auto started = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    filter.predictLocked(makePose(0.001f, 0.0f, 0.0f));
  }
  const double perParticle = std::chrono::duration<double>(Clock::now() - started).count() / kRounds / 20000;
  const double wanted = std::chrono::duration<double>(target).count() / std::max(perParticle, 1e-9);
  return static_cast<std::int32_t>(std::clamp(wanted, 20000.0, 2000000.0));
}

// Counts the ticks that end while a caller is inside a call to the service.
// The tick thread reads the odometry right after each tick, before it asks for
// the service's lock again, so each such read on another thread than the
// caller's marks a tick that ended meanwhile. A count in ticks does not depend
// on how long a loaded machine keeps either thread from running, as a time
// would. (A caller kept from running for a whole tick after it was served
// counts that tick too: the count may exceed the ticks it waited.) Once the
// count reaches `kTooMany`, the tick thread waits outside the lock until the
// call has ended, so that a lock that never lets the caller in fails the test
// at once instead of after minutes.
class TickCountingOdometry : public ScriptedOdometry {
 public:
  static constexpr int kTooMany = 3;

  void callStarts() {
    ticksEnded_.store(0);
    caller_.store(tarvio::testing::currentThreadId());
  }
  int callEnded() {
    caller_.store(0);
    return ticksEnded_.load();
  }

  Pose getPose() override {
    const pid_t caller = caller_.load();
    if (caller != 0 && caller != tarvio::testing::currentThreadId() && ticksEnded_.fetch_add(1) + 1 >= kTooMany) {
      testing::awaitTrue([&] { return caller_.load() != caller; });
    }
    return ScriptedOdometry::getPose();
  }

 private:
  std::atomic<pid_t> caller_{0};
  std::atomic<int> ticksEnded_{0};
};

// Ticks that outlast their period run back to back, taking the service's lock
// again right after releasing it; callers waiting for it still get it within
// about one tick.
TEST_F(LocalizationServiceTest, CallersAreServedWithinAboutOneTickWhenTicksOverrunTheirPeriod) {
  LocalizationConfig overrunning = fastTicks();
  overrunning.particle_count = particlesForPrediction(std::chrono::milliseconds(10));
  const auto odometry = std::make_shared<TickCountingOdometry>();
  Localization service(odometry, overrunning, std::nullopt);
  ASSERT_TRUE(odometry->awaitReads(3));

  int mostTicks = 0;
  for (int call = 0; call < 20; ++call) {
    odometry->callStarts();
    if (call % 2 == 0) {
      (void)service.getPose();
    } else {
      service.observe(makeObservation(makePose(0.0f, 0.0f, 0.0f), {kInf, kInf, kInf}));
    }
    mostTicks = std::max(mostTicks, odometry->callEnded());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LT(mostTicks, TickCountingOdometry::kTooMany)
      << "most ticks that ended while a caller waited (counted up to " << TickCountingOdometry::kTooMany
      << "), with " << overrunning.particle_count << " particles";
}

TEST_F(LocalizationServiceTest, DestructionClosesTheRecording) {
  const RecorderConfig recording = everyTick("closed.jsonl");
  {
    Localization service(odometry_, fastTicks(), std::nullopt);
    ASSERT_TRUE(service.enableRecording(recording));
    ASSERT_TRUE(odometry_->awaitReads(5));
  }
  const auto written = lines(recording.path);
  ASSERT_GE(written.size(), 5u);
  EXPECT_EQ(written.back().back(), '}');
}

// An odometry source that takes no lock, so that a forked child reads it
// whatever a parent's thread did at the fork. The pose moves along x.
class LockFreeOdometry : public ScriptedOdometry {
 public:
  void moveTo(float x) { x_.store(x); }
  std::uint64_t readCount() const { return reads_.load(); }

  Pose getPose() override {
    reads_.fetch_add(1);
    return makePose(x_.load(), 0.0f, 0.0f);
  }

 private:
  std::atomic<float> x_{0.0f};
  std::atomic<std::uint64_t> reads_{0};
};

class ForkedServiceTest : public LocalizationServiceTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer refuses new threads in the child of a multi-threaded fork";
#endif
  }

  // Until the service's tick thread has read the odometry a few more times.
  bool awaitTicks(const LockFreeOdometry& odometry) const {
    const std::uint64_t target = odometry.readCount() + 3;
    return testing::awaitTrue([&] { return odometry.readCount() >= target; }, std::chrono::seconds(3));
  }
};

// The parent's tick thread runs at the fork; in the child it does not, and the
// child's start() starts a tick thread of its own, whose estimate follows the
// odometry. The parent's service ticks on.
TEST_F(ForkedServiceTest, AChildThatStartsTheInheritedServiceTicksAgain) {
  auto odometry = std::make_shared<LockFreeOdometry>();
  Localization service(odometry, fastTicks(), std::nullopt);
  ASSERT_TRUE(awaitTicks(*odometry));
  const auto child = [&] {
    const float before = service.getPose().position.x();
    service.start();
    odometry->moveTo(0.2f);
    // Shorter than the child's time limit, so that a frozen estimate is reported.
    const bool follows = testing::awaitTrue(
        [&] { return std::abs(service.getPose().position.x() - (before + 0.2f)) < 0.02f; }, std::chrono::seconds(3));
    std::fprintf(stderr, "child's estimate: x %.4f before start, %.4f after the odometry moved 0.2\n", before,
                 service.getPose().position.x());
    service.stop();
    return follows ? 0 : 1;
  };
  EXPECT_EQ(tarvio::testing::runInForkedChild(child), 0);
  EXPECT_TRUE(awaitTicks(*odometry));
}

// The parent records. A child that stops and starts the service it inherited
// ticks on its own, but the recording stays the parent's: the child's ticks
// queue no frame into the parent's copy, and its sightings wait for no frame.
// The parent's file holds one intact recording.
TEST_F(ForkedServiceTest, AChildThatRestartsTheInheritedServiceLeavesTheParentsRecordingAlone) {
  auto odometry = std::make_shared<LockFreeOdometry>();
  Localization service(odometry, fastTicks(), std::nullopt);
  const RecorderConfig recording = everyTick("parent.jsonl");
  ASSERT_TRUE(service.enableRecording(recording));
  ASSERT_TRUE(awaitTicks(*odometry));
  const auto child = [&] {
    service.stop();
    service.start();
    const bool ticks = awaitTicks(*odometry);
    service.stop();
    service.observe(withSightings(2));
    return ticks && service.pendingSurfaceMeasurementCount() == 0 ? 0 : 1;
  };
  EXPECT_EQ(tarvio::testing::runInForkedChild(child), 0);
  ASSERT_TRUE(awaitTicks(*odometry));
  service.stop();
  ASSERT_TRUE(service.enableRecording(everyTick("next.jsonl")));  // closes the parent's recording
  const std::vector<std::string> written = testing::intactRecordingLines(recording.path);
  EXPECT_GT(written.size(), 3u);
}

// Which service a forked child switches to a new recording.
enum class RecordingService { kNew, kInherited };

class ForkedRecordingSwitchTest : public ForkedServiceTest,
                                  public ::testing::WithParamInterface<RecordingService> {};

// A parent's thread is inside enableRecording at the fork, blocked in opening a
// FIFO that has no reader: it holds the service's recording-switch lock and
// the process's lock for opening recordings, and never comes along. The child
// opens a recording of its own all the same.
TEST_P(ForkedRecordingSwitchTest, AChildRecordsWhileAParentsThreadWaitsToOpenAFifo) {
  const fs::path fifo = dir_ / "no-reader.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::optional<Localization> service(std::in_place, nullptr, fastTicks(), std::nullopt);
  std::atomic<pid_t> opener{0};
  std::thread opening([&] {
    opener.store(tarvio::testing::currentThreadId());
    RecorderConfig toFifo;
    toFifo.path = fifo.string();
    service->enableRecording(toFifo);
  });
  while (opener.load() == 0 || !tarvio::testing::threadBlockedInSystemCall(opener.load(), SYS_openat)) {
    std::this_thread::yield();
  }
  const auto child = [&] {
    std::optional<Localization> fresh;
    Localization* target = &*service;
    if (GetParam() == RecordingService::kNew) {
      target = &fresh.emplace(nullptr, fastTicks(), std::nullopt);
    }
    return target->enableRecording(everyTick("child.jsonl")) ? 0 : 1;
  };
  EXPECT_EQ(tarvio::testing::runInForkedChild(child), 0);
  // A reader lets the parent's thread open the FIFO; it stays open until the
  // recording to the FIFO is closed, so that no write meets a FIFO without one.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  opening.join();
  service.reset();
  ::close(reader);
}

INSTANTIATE_TEST_SUITE_P(Services, ForkedRecordingSwitchTest,
                         ::testing::Values(RecordingService::kNew, RecordingService::kInherited),
                         [](const auto& info) {
                           return info.param == RecordingService::kNew ? "NewService" : "InheritedService";
                         });

}  // namespace
}  // namespace libtvo::localization
