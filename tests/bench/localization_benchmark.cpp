// The particle filter's hot paths on the competition table, for 128 and 1024
// particles. The Python harness builds the same observation (pose, sigmas and
// the four sightings) for its own figures and for the NumPy reference.
#include "competition_table.h"
#include "test_helpers.h"

#include <libtvo/localization/LocalizationRecorder.h>
#include <libtvo/localization/ParticleFilter.h>

#include <benchmark/benchmark.h>

#include <utility>

namespace libtvo::localization {
namespace {

using testing::makeObservation;
using testing::makePose;

LocalizationConfig configWith(benchmark::State& state) {
  LocalizationConfig config;
  config.particle_count = static_cast<std::int32_t>(state.range(0));
  return config;
}

Observation::SurfaceMeasurement sighting(Observation::SurfaceKind kind, float forward, float strafe, bool detected) {
  Observation::SurfaceMeasurement measurement;
  measurement.kind = kind;
  measurement.sensor = {forward, strafe};
  measurement.detected = detected;
  return measurement;
}

// Near the crossing of two lines at (61 cm, 61 cm): one line sensor on the tape,
// one beside it, and two wall probes in the open.
Observation fourSightingObservation() {
  Observation observation = makeObservation(makePose(0.6f, 0.6f, 0.0f), {0.05, 0.05, 0.1});
  observation.surface_measurements = {sighting(Observation::SurfaceKind::LINE, 8.0f, 3.0f, true),
                                      sighting(Observation::SurfaceKind::LINE, 8.0f, -3.0f, false),
                                      sighting(Observation::SurfaceKind::WALL, 10.0f, 0.0f, false),
                                      sighting(Observation::SurfaceKind::WALL, -10.0f, 0.0f, false)};
  return observation;
}

// The filter work of one tick: a prediction of the whole set.
void BM_TickPrediction(benchmark::State& state) {
  ParticleFilter filter(configWith(state), tarvio_bench::competitionTable(state));
  filter.initializeLocked(makePose(1.2f, 0.6f, 0.3f));
  const foundation::Pose delta = makePose(0.004f, 0.001f, 0.002f);
  for (auto _ : state) {
    filter.predictLocked(delta);
    benchmark::DoNotOptimize(filter.estimate());
  }
}
BENCHMARK(BM_TickPrediction)->Arg(128)->Arg(1024);

// A recorded tick: the prediction, the frame copy and its hand-off to a
// recorder (which formats and writes on its own thread).
void BM_RecordedTick(benchmark::State& state) {
  ParticleFilter filter(configWith(state), tarvio_bench::competitionTable(state));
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
BENCHMARK(BM_RecordedTick)->Arg(128);

// The whole measurement update of an observation with four line/wall sightings
// (log weights, normalisation, resampling when due, injection, re-weighing).
// The set starts as a service without odometry starts it on its first
// observation, so that this runs on the same particles as the Python figure.
void BM_ObserveFourSightings(benchmark::State& state) {
  ParticleFilter filter(configWith(state), tarvio_bench::competitionTable(state));
  const Observation observation = fourSightingObservation();
  filter.initializeLocked(observation.pose);
  for (auto _ : state) {
    filter.integrateObservationLocked(observation);
    benchmark::DoNotOptimize(filter.estimate());
  }
}
BENCHMARK(BM_ObserveFourSightings)->Arg(128)->Arg(1024);

// One pass of exactly what the NumPy reference computes, on a set spread as the
// NumPy one: log weights for the pose and the sightings, normalisation, estimate.
void BM_WeighNormaliseEstimate(benchmark::State& state) {
  ParticleFilter filter(configWith(state), tarvio_bench::competitionTable(state));
  filter.initializeParticlesLocked(makePose(0.6f, 0.6f, 0.0f), Eigen::Vector3d(0.02, 0.02, 0.05));
  const Observation observation = fourSightingObservation();
  for (auto _ : state) {
    filter.reweighLocked(observation);
    filter.updateEstimateLocked();
    benchmark::DoNotOptimize(filter.estimate());
  }
}
BENCHMARK(BM_WeighNormaliseEstimate)->Arg(128)->Arg(1024);

}  // namespace
}  // namespace libtvo::localization
