// Benchmarks of the localization hot paths, run by hand (not a pass/fail test):
//   build/cmake/tests/native/localization/localization_benchmark
// The table is the realistic competition fixture.

#include "test_helpers.h"

#include <libtvo/localization/LocalizationRecorder.h>
#include <libtvo/localization/ParticleFilter.h>
#include <libtvo/map/FtmapReader.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

namespace libtvo::localization {
namespace {

using testing::makeObservation;
using testing::makePose;

const char* const kTablePath = TARVIO_SOURCE_DIR "/examples/tables/competition_v1.ftmap";

std::optional<map::WorldMap> competitionTable(benchmark::State& state) {
  if (!std::filesystem::exists(kTablePath)) {
    state.SkipWithError("table fixture missing");
    return std::nullopt;
  }
  return map::FtmapReader::readFile(kTablePath);
}

// The filter work of one tick: a prediction of 128 particles.
void BM_TickPrediction(benchmark::State& state) {
  ParticleFilter filter(LocalizationConfig{}, competitionTable(state));
  filter.initializeLocked(makePose(1.2f, 0.6f, 0.3f));
  const foundation::Pose delta = makePose(0.004f, 0.001f, 0.002f);
  for (auto _ : state) {
    filter.predictLocked(delta);
    benchmark::DoNotOptimize(filter.estimate());
  }
}
BENCHMARK(BM_TickPrediction);

// A recorded tick: the prediction, the frame copy and its hand-off to a
// recorder (which formats and writes on its own thread).
void BM_RecordedTick(benchmark::State& state) {
  ParticleFilter filter(LocalizationConfig{}, competitionTable(state));
  filter.initializeLocked(makePose(1.2f, 0.6f, 0.3f));
  RecorderConfig config;
  config.path = "/dev/null";
  config.record_hz = config.tick_hz;
  LocalizationRecorder recorder(config);
  const foundation::Pose delta = makePose(0.004f, 0.001f, 0.002f);
  for (auto _ : state) {
    filter.predictLocked(delta);
    LocalizationRecorder::FrameInput frame;
    frame.pose = filter.estimate();
    frame.sigma = filter.spread();
    frame.odom_delta = filter.lastOdometryDelta();
    frame.particles = filter.particles();
    frame.resampled = filter.resampledSinceFrame();
    benchmark::DoNotOptimize(recorder.recordFrame(std::move(frame), false));
  }
}
BENCHMARK(BM_RecordedTick);

// One observation with four line/wall sightings against the competition table.
void BM_ObserveFourSightings(benchmark::State& state) {
  ParticleFilter filter(LocalizationConfig{}, competitionTable(state));
  filter.initializeParticlesLocked(makePose(0.6f, 0.6f, 0.0f), Eigen::Vector3d(0.02, 0.02, 0.05));
  Observation observation = makeObservation(makePose(0.6f, 0.6f, 0.0f), {0.05, 0.05, 0.1});
  const auto sighting = [](Observation::SurfaceKind kind, float forward, float strafe, bool detected) {
    Observation::SurfaceMeasurement measurement;
    measurement.kind = kind;
    measurement.sensor = {forward, strafe};
    measurement.detected = detected;
    return measurement;
  };
  observation.surface_measurements = {sighting(Observation::SurfaceKind::LINE, 8.0f, 3.0f, true),
                                      sighting(Observation::SurfaceKind::LINE, 8.0f, -3.0f, false),
                                      sighting(Observation::SurfaceKind::WALL, 10.0f, 0.0f, false),
                                      sighting(Observation::SurfaceKind::WALL, -10.0f, 0.0f, false)};
  for (auto _ : state) {
    filter.integrateObservationLocked(observation);
    benchmark::DoNotOptimize(filter.estimate());
  }
}
BENCHMARK(BM_ObserveFourSightings);

}  // namespace
}  // namespace libtvo::localization

BENCHMARK_MAIN();
