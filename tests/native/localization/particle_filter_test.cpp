/*
 * Tests ParticleFilter: seeding, prediction, observation integration, weight normalization,
 * systematic resampling, the weighted estimate and angle wrapping. Several tests replay a
 * std::mt19937 built with the filter's seed and rebuild the polar-method normal deviates, each
 * distribution keeping its own spare. Then they compare results bit for bit, which pins the exact
 * order and number of random draws. Other tests pin how values that are not finite are handled: an
 * infinite or NaN sigma or observed value leaves an axis unobserved, a NaN log-weight counts as
 * minus infinity, and a set with no usable weight falls back to uniform weights. Small helpers
 * build a table with one line and particle sets whose x coordinate records each particle's index.
 */
#include <libtvo/localization/FilterRandom.h>
#include <libtvo/localization/ParticleFilter.h>
#include <libtvo/map/FtmapReader.h>

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace libtvo::localization {
namespace {

using foundation::Pose;

// An infinite sigma marks an observation axis as unobserved in the tests below; NaN and the
// infinities also serve as unusable pose values and log-weights.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kFloatNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kFloatInf = std::numeric_limits<float>::infinity();

using testing::makeObservation;
using testing::makePose;

// The line runs along y = 50 from x = 0 to 100 and is 1 unit wide; tests place particles in
// metres, so y = 0.50 lies on it and y = 0.53 lies 3 cm beside it.
map::WorldMap tableWithHorizontalLine() {
  map::WorldMap table;
  table.setTable(200.0f, 100.0f);
  map::MapSegment line;
  line.kind = map::MapSegment::Kind::LINE;
  line.start_x = 0.0f;
  line.start_y = 50.0f;
  line.end_x = 100.0f;
  line.end_y = 50.0f;
  line.width_cm = 1.0f;
  table.addSegment(line);
  return table;
}

// Particle i sits at x = i, so after resampling xs() shows which source each copy came from;
// weighted({0.5, 0.5, 0.0, 0.0}) puts the only usable particles at x = 0 and x = 1.
std::vector<Particle> weighted(std::initializer_list<double> weights) {
  std::vector<Particle> particles;
  float x = 0.0f;
  for (const double weight : weights) {
    particles.push_back(Particle{makePose(x, 0.0f, 0.0f), weight});
    x += 1.0f;
  }
  return particles;
}

std::vector<float> xs(const std::vector<Particle>& particles) {
  std::vector<float> result;
  for (const Particle& particle : particles) {
    result.push_back(particle.pose.position.x());
  }
  return result;
}

// The parameter is particle_count; the cases 0, -5 and 1 are all below two.
class ParticleCountTest : public ::testing::TestWithParam<int> {};

TEST_P(ParticleCountTest, CountsBelowTwoSeedOneParticleOfWeightOne) {
  LocalizationConfig config;
  config.particle_count = GetParam();
  ParticleFilter filter(config, std::nullopt);
  // Every count below two must give one particle with weight 1.
  filter.initializeLocked(makePose(1.0f, 2.0f, 0.5f));
  ASSERT_EQ(filter.particles().size(), 1u);
  EXPECT_EQ(filter.particles()[0].weight, 1.0);

  // Integrating an observation, which can inject and resample, must not grow the set past its
  // single particle.
  filter.integrateObservationLocked(makeObservation(makePose(1.0f, 2.0f, 0.5f), {0.1, 0.1, 0.1}));
  EXPECT_EQ(filter.particles().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Counts, ParticleCountTest, ::testing::Values(0, -5, 1));

// The deviates are rebuilt here from the generator's raw outputs, independently
// of the filter's helpers, to pin the order of draws.
double canonical(std::mt19937& rng) {
  // Two 32-bit outputs, the first as the low word and the second as the high word, are scaled by
  // 2^64 into [0, 1); for example, outputs 0 and 2^31 give 0.5.
  const double first = rng();
  const double second = rng();
  return (second * 4294967296.0 + first) / 18446744073709551616.0;
}

// The first deviate is returned at once; the spare is kept for that distribution's next draw.
struct PolarPair {
  double first;
  double spare;
};

// Marsaglia's polar method: u and v are drawn in [-1, 1) until the point lies inside the unit disc
// and is not the origin, and both are then scaled by sqrt(-2 ln s / s). Each rejected try still
// uses four generator outputs.
PolarPair polarPair(std::mt19937& rng) {
  for (;;) {
    const double u = 2.0 * canonical(rng) - 1.0;
    const double v = 2.0 * canonical(rng) - 1.0;
    const double s = u * u + v * v;
    if (s <= 1.0 && s != 0.0) {
      const double f = std::sqrt(-2.0 * std::log(s) / s);
      return {u * f, v * f};
    }
  }
}

TEST(ParticleFilterTest, SeedingDrawsAxisByAxisWithSparesPerDistribution) {
  LocalizationConfig config;
  config.particle_count = 2;
  config.rng_seed = 7;
  ParticleFilter filter(config, std::nullopt);
  const Pose pose = makePose(1.0f, -2.0f, 0.25f);
  const Eigen::Vector3d sigma(0.5, 0.25, 0.125);
  filter.initializeParticlesLocked(pose, sigma);

  // Particle 0 makes the x, y and heading distributions each draw a fresh pair, in that order;
  // particle 1 then takes the three spares and uses no generator output.
  std::mt19937 rng(7);
  const PolarPair x = polarPair(rng);
  const PolarPair y = polarPair(rng);
  const PolarPair heading = polarPair(rng);
  const auto& particles = filter.particles();
  ASSERT_EQ(particles.size(), 2u);
  EXPECT_EQ(particles[0].pose.position.x(), 1.0f + static_cast<float>(x.first * 0.5));
  EXPECT_EQ(particles[0].pose.position.y(), -2.0f + static_cast<float>(y.first * 0.25));
  // The heading is wrapped after the noise is added, so the expected value must be wrapped too.
  EXPECT_EQ(particles[0].pose.heading, wrapAngle(0.25f + static_cast<float>(heading.first * 0.125)));
  EXPECT_EQ(particles[1].pose.position.x(), 1.0f + static_cast<float>(x.spare * 0.5));
  EXPECT_EQ(particles[1].pose.position.y(), -2.0f + static_cast<float>(y.spare * 0.25));
  EXPECT_EQ(particles[1].pose.heading, wrapAngle(0.25f + static_cast<float>(heading.spare * 0.125)));
  // The two particles start with equal weights, 1/2 each.
  EXPECT_EQ(particles[0].weight, 0.5);
  // Right after seeding, the estimate is the seed pose itself, not the mean of the drawn
  // particles.
  EXPECT_EQ(filter.estimate().position, pose.position);
}

// Runs 20 predictions, then an observation with the heading unobserved and one line sighting, then
// one more prediction, so every random step of the filter runs in the same order each time.
void runScript(ParticleFilter& filter) {
  filter.initializeLocked(makePose(0.5f, 0.4f, 0.1f));
  for (int i = 0; i < 20; ++i) {
    filter.predictLocked(makePose(0.01f, 0.002f, 0.01f));
    filter.setLastOdometryPose(makePose(0.01f * i, 0.0f, 0.01f * i));
  }
  Observation observation = makeObservation(makePose(0.7f, 0.5f, 0.3f), {0.05, 0.05, kInf});
  Observation::SurfaceMeasurement sighting;
  sighting.sensor = {5.0f, 0.0f};
  observation.surface_measurements = {sighting};
  filter.integrateObservationLocked(observation);
  filter.predictLocked(makePose(0.02f, 0.0f, -0.05f));
}

TEST(ParticleFilterTest, OneSeedAndOneInputSequenceGiveIdenticalSets) {
  ParticleFilter first(LocalizationConfig{}, tableWithHorizontalLine());
  ParticleFilter second(LocalizationConfig{}, tableWithHorizontalLine());
  runScript(first);
  runScript(second);
  // The default particle_count gives 128 particles.
  ASSERT_EQ(first.particles().size(), 128u);
  for (std::size_t i = 0; i < first.particles().size(); ++i) {
    // Same seed, same map and same inputs must give bit-identical particles.
    EXPECT_EQ(first.particles()[i].pose.position, second.particles()[i].pose.position) << i;
    EXPECT_EQ(first.particles()[i].pose.heading, second.particles()[i].pose.heading) << i;
    EXPECT_EQ(first.particles()[i].weight, second.particles()[i].weight) << i;
  }

  LocalizationConfig otherSeed;
  otherSeed.rng_seed = 1;
  ParticleFilter third(otherSeed, tableWithHorizontalLine());
  runScript(third);
  // A different seed must change at least the first particle, which shows the seed really reaches
  // the generator.
  EXPECT_NE(first.particles()[0].pose.position, third.particles()[0].pose.position);
}

TEST(ParticleFilterTest, ObservationReplacesTheFirst45OfTheDefault128) {
  ParticleFilter filter(LocalizationConfig{}, std::nullopt);
  filter.initializeLocked(makePose(0.0f, 0.0f, 0.0f));
  // The tight sigma of 0.01 puts each injected particle well within 0.1 of (1, 1), while the rest
  // stay near the origin.
  filter.integrateObservationLocked(makeObservation(makePose(1.0f, 1.0f, 0.5f), {0.01, 0.01, 0.01}));

  const auto& particles = filter.particles();
  ASSERT_EQ(particles.size(), 128u);
  for (std::size_t i = 0; i < particles.size(); ++i) {
    const bool nearObservation = (particles[i].pose.position - Eigen::Vector3f(1.0f, 1.0f, 0.0f)).norm() < 0.1f;
    // Injected particles take the lowest indices, 0 to 44, and every other particle keeps its old
    // place.
    EXPECT_EQ(nearObservation, i < 45) << i;
  }
}

TEST(ParticleFilterTest, InfiniteSigmaAxesKeepTheirValuesAndDrawNothing) {
  LocalizationConfig config;
  config.resample_effective_sample_ratio = 0.0;  // keep the set's order and values
  ParticleFilter filter(config, std::nullopt);
  const Pose seed = makePose(0.2f, 0.3f, 0.0f);
  const Eigen::Vector3d seedSigma(0.05, 0.05, 0.05);
  // The seeding sigma is finite on every axis, so each of the 128 particles draws x, y and
  // heading.
  filter.initializeParticlesLocked(seed, seedSigma);
  const std::vector<Particle> before = filter.particles();

  // Only the heading has a finite sigma, so injected particles must keep x and y and draw a
  // heading only.
  filter.integrateObservationLocked(makeObservation(makePose(9.0f, 9.0f, 1.0f), {kInf, kInf, 0.01}));

  // Replay the generator: the seeding draws, then only the 45 heading draws.
  std::mt19937 rng(config.rng_seed);
  // There are three separate PolarNormal objects, one per axis, because each keeps its own spare;
  // sharing one would hand spares across axes and change the sequence.
  PolarNormal seedX(0.05), seedY(0.05), seedHeading(0.05);
  for (int i = 0; i < 128; ++i) {
    seedX(rng);
    seedY(rng);
    seedHeading(rng);
  }
  // This is a fresh distribution, so no spare left over from seeding is carried into the heading
  // draws.
  PolarNormal heading(0.01);
  const auto& after = filter.particles();
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].pose.position, before[i].pose.position) << i;
    // Injected headings are centred on the observed heading of 1.0.
    const float expected = i < 45 ? wrapAngle(1.0f + static_cast<float>(heading(rng))) : before[i].pose.heading;
    EXPECT_EQ(after[i].pose.heading, expected) << i;
  }
}

TEST(ParticleFilterTest, UnobservedEverythingLeavesUniformWeightsAndNoResampling) {
  ParticleFilter filter(LocalizationConfig{}, std::nullopt);
  filter.initializeLocked(makePose(0.0f, 0.0f, 0.0f));
  const std::vector<Particle> before = filter.particles();
  // An observation with every sigma infinite carries no information.
  filter.integrateObservationLocked(makeObservation(makePose(5.0f, 5.0f, 1.0f), {kInf, kInf, kInf}));
  EXPECT_FALSE(filter.resampledSinceFrame());
  // Uniform weights give an effective sample size equal to the particle count, 128, so no
  // resampling is triggered.
  EXPECT_DOUBLE_EQ(filter.effectiveSampleSize(), 128.0);
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_DOUBLE_EQ(filter.particles()[i].weight, 1.0 / 128);
    // Positions are unchanged, because injection on fully unobserved axes keeps the old values.
    EXPECT_EQ(filter.particles()[i].pose.position, before[i].pose.position);
  }
}

TEST(ParticleFilterTest, AllWeightsMinusInfinityFallBackToUniform) {
  map::WorldMap noLines;
  noLines.setTable(200.0f, 100.0f);
  ParticleFilter filter(LocalizationConfig{}, noLines);
  filter.initializeLocked(makePose(0.5f, 0.5f, 0.0f));
  Observation observation = makeObservation(makePose(0.5f, 0.5f, 0.0f), {kInf, kInf, kInf});
  observation.surface_measurements.push_back({});  // a detected line, on a map without lines
  // A detected line on a map with no lines gives each particle a log-weight of minus infinity.
  EXPECT_EQ(filter.computeParticleLogWeight(filter.particles()[0], observation), -kInf);

  filter.integrateObservationLocked(observation);
  for (const Particle& particle : filter.particles()) {
    // With no finite weight left, normalization falls back to 1/128 each instead of dividing by a
    // zero total.
    EXPECT_DOUBLE_EQ(particle.weight, 1.0 / 128);
  }
}

// Names parameterised cases after their `name` field.
constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };

// logWeights are stored in the particles' weight field before normalization; expected holds the
// normalized weights.
struct NormalizeCase {
  const char* name;
  std::vector<double> logWeights;
  std::vector<double> expected;
};

class NormalizeTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTest, ANaNLogWeightCountsAsMinusInfinity) {
  ParticleFilter filter(LocalizationConfig{}, std::nullopt);
  std::vector<Particle> particles;
  for (const double logWeight : GetParam().logWeights) {
    particles.push_back(Particle{Pose{}, logWeight});
  }
  // The values are taken as log-weights, and normalizeWeightsLocked turns them into weights that
  // sum to 1.
  filter.setParticlesLocked(particles);
  filter.normalizeWeightsLocked();
  std::vector<double> weights;
  for (const Particle& particle : filter.particles()) {
    weights.push_back(particle.weight);
  }
  EXPECT_EQ(weights, GetParam().expected);
}

// In the first case, exp(ln 3) = 3 and exp(0) = 1 give a total of 4, hence 0.75 and 0.25, and the
// NaN entries get 0; the second case has no usable entry and falls back to 0.25 each.
INSTANTIATE_TEST_SUITE_P(
    Weights, NormalizeTest,
    ::testing::Values(NormalizeCase{"NaNAmongUsable", {std::log(3.0), kNaN, 0.0, kNaN}, {0.75, 0.0, 0.25, 0.0}},
                      NormalizeCase{"NoneUsable", {kNaN, -kInf, kNaN, -kInf}, {0.25, 0.25, 0.25, 0.25}}),
    caseName);

// A particle that is not finite weighs nothing: the estimate and the spread
// pass it over, and the next resampling leaves it behind.
TEST(ParticleFilterTest, ParticlesThatAreNotFiniteGetWeightZeroAndLeaveAtResampling) {
  ParticleFilter filter(LocalizationConfig{}, std::nullopt);
  filter.setParticlesLocked({Particle{makePose(0.0f, 1.0f, 0.2f), 0.25},
                             Particle{makePose(kFloatNaN, 0.0f, 0.0f), 0.25},
                             Particle{makePose(2.0f, 1.0f, 0.2f), 0.25},
                             Particle{makePose(0.0f, 0.0f, kFloatInf), 0.25}});
  // All sigmas are infinite, so only the two particles that are not finite lose weight, and the
  // two finite ones renormalize from 0.25 to 0.5 each.
  filter.integrateObservationLocked(makeObservation(Pose{}, {kInf, kInf, kInf}));
  EXPECT_EQ(filter.particles()[0].weight, 0.5);
  EXPECT_EQ(filter.particles()[1].weight, 0.0);
  EXPECT_EQ(filter.particles()[2].weight, 0.5);
  EXPECT_EQ(filter.particles()[3].weight, 0.0);
  // The estimate uses particles 0 and 2 only: x = (0 + 2) / 2 = 1, y = 1 and heading 0.2.
  EXPECT_EQ(filter.estimate().position.x(), 1.0f);
  EXPECT_EQ(filter.estimate().position.y(), 1.0f);
  EXPECT_FLOAT_EQ(filter.estimate().heading, 0.2f);
  // x lies 1 on either side of the mean while y and heading agree, hence (1, 0, 0).
  EXPECT_EQ(filter.spread(), Eigen::Vector3d(1.0, 0.0, 0.0));

  filter.resampleLocked();
  for (const Particle& particle : filter.particles()) {
    // Resampling copies only particles with nonzero weight, so no NaN or infinite pose survives.
    EXPECT_TRUE(isFinitePose(particle.pose));
  }
}

struct UnusableValueCase {
  const char* name;
  // Selects the pose component that receives the unusable value.
  int axis;  // 0 x, 1 y, 2 heading
  float value;
};

class UnusableObservedValueTest : public ::testing::TestWithParam<UnusableValueCase> {};

// An observed value that is not finite makes its axis unobserved: the update is
// the same, draw for draw, as with an infinite sigma on that axis.
TEST_P(UnusableObservedValueTest, AxisCountsAsNotObserved) {
  const UnusableValueCase& c = GetParam();
  Pose seen = makePose(0.4f, 0.5f, 0.6f);
  (c.axis == 2 ? seen.heading : seen.position[c.axis]) = c.value;
  Eigen::Vector3d unobserved(0.01, 0.02, 0.03);
  unobserved[c.axis] = kInf;
  ParticleFilter filter(LocalizationConfig{}, std::nullopt);
  ParticleFilter reference(LocalizationConfig{}, std::nullopt);
  // Both filters use the default seed and the same seeding, so their generators stay in step; one
  // extra or missing draw would break the exact comparisons.
  for (ParticleFilter* each : {&filter, &reference}) {
    each->initializeParticlesLocked(makePose(0.3f, 0.4f, 0.5f), Eigen::Vector3d(0.05, 0.05, 0.05));
  }
  filter.integrateObservationLocked(makeObservation(seen, {0.01, 0.02, 0.03}));
  reference.integrateObservationLocked(makeObservation(seen, unobserved));

  ASSERT_EQ(filter.particles().size(), reference.particles().size());
  for (std::size_t i = 0; i < filter.particles().size(); ++i) {
    const Particle& particle = filter.particles()[i];
    ASSERT_TRUE(isFinitePose(particle.pose)) << i;
    EXPECT_EQ(particle.pose.position, reference.particles()[i].pose.position) << i;
    EXPECT_EQ(particle.pose.heading, reference.particles()[i].pose.heading) << i;
    // The weights must also match exactly, which shows the bad axis adds no term to the weight.
    EXPECT_EQ(particle.weight, reference.particles()[i].weight) << i;
  }
  EXPECT_TRUE(isFinitePose(filter.estimate()));
}

INSTANTIATE_TEST_SUITE_P(Values, UnusableObservedValueTest,
                         ::testing::Values(UnusableValueCase{"NaNX", 0, kFloatNaN},
                                           UnusableValueCase{"InfiniteY", 1, kFloatInf},
                                           UnusableValueCase{"MinusInfiniteHeading", 2, -kFloatInf},
                                           UnusableValueCase{"NaNHeading", 2, kFloatNaN}),
                         caseName);

TEST(ParticleFilterTest, SeedingKeepsTheEstimateOnAxesWhoseObservedValueIsNotFinite) {
  ParticleFilter filter(LocalizationConfig{}, std::nullopt);
  Pose seen = makePose(kFloatNaN, 0.5f, kFloatInf);
  seen.position.z() = -kFloatInf;
  // Integrating into an empty set seeds it around the observation: x and heading are not finite,
  // so they fall back to the estimate's 0, while y takes the observed 0.5.
  filter.integrateObservationLocked(makeObservation(seen, {0.01, 0.01, 0.01}));
  for (const Particle& particle : filter.particles()) {
    ASSERT_TRUE(isFinitePose(particle.pose));
    // A tolerance of 0.05 is five sigmas at the seeding sigma of 0.01.
    EXPECT_NEAR(particle.pose.position.x(), 0.0f, 0.05f);
    EXPECT_NEAR(particle.pose.position.y(), 0.5f, 0.05f);
    EXPECT_NEAR(particle.pose.heading, 0.0f, 0.05f);
    // z is never drawn, so the infinite observed z leaves it at exactly 0.
    EXPECT_EQ(particle.pose.position.z(), 0.0f);
  }
}

// yMetres places the particle; detected says whether the sensor reported the line; expected is the
// log-weight term.
struct SurfaceCase {
  const char* name;
  float yMetres;
  bool detected;
  double expected;
};

class SurfaceTermTest : public ::testing::TestWithParam<SurfaceCase> {};

// Expected terms: a missed line scores -exp(-q), which is -1 on the line and about -0.325 beside
// it; a detected line scores -ln 2 on it (sigma_cm is 2) and drops by a further q + 0.5 beside it.
TEST_P(SurfaceTermTest, LineSightingTermsFollowTheFourCases) {
  const SurfaceCase& c = GetParam();
  ParticleFilter filter(LocalizationConfig{}, tableWithHorizontalLine());
  // All pose sigmas are infinite, so the single sighting is the only term.
  Observation observation = makeObservation(Pose{}, {kInf, kInf, kInf});
  Observation::SurfaceMeasurement sighting;
  sighting.detected = c.detected;
  sighting.sigma_cm = 2.0;
  observation.surface_measurements = {sighting};
  // x = 0.5 m puts the particle within the line's span of 0 to 100 cm.
  const Particle particle{makePose(0.5f, c.yMetres, 0.0f), 1.0};
  EXPECT_NEAR(filter.computeParticleLogWeight(particle, observation), c.expected, 1e-5);
}

// On the line (y = 50 cm, distance 0) and 3 cm beside it (v = 1.5, q = 1.125).
INSTANTIATE_TEST_SUITE_P(Cases, SurfaceTermTest,
                         ::testing::Values(SurfaceCase{"DetectedOn", 0.50f, true, -std::log(2.0)},
                                           SurfaceCase{"DetectedBeside", 0.53f, true, -1.125 - std::log(2.0) - 0.5},
                                           SurfaceCase{"MissedOn", 0.50f, false, -1.0},
                                           SurfaceCase{"MissedBeside", 0.53f, false, -std::exp(-1.125)}),
                         caseName);

TEST(ParticleFilterTest, PoseTermsSkipUnobservedAxes) {
  ParticleFilter filter(LocalizationConfig{}, std::nullopt);
  const Particle particle{makePose(1.0f, 0.0f, 0.0f), 1.0};
  // A NaN sigma is skipped just like an infinite one; otherwise the observed y of 5 and heading of
  // 3 would add large terms.
  const Observation xOnly = makeObservation(makePose(0.0f, 5.0f, 3.0f), {0.5, kInf, std::nan("")});
  // residual 2: -0.5 * 4 - ln 0.5
  EXPECT_NEAR(filter.computeParticleLogWeight(particle, xOnly), -2.0 - std::log(0.5), 1e-12);
}

struct ResampleCase {
  const char* name;
  // The offset of the first systematic pointer.
  double u0;
  std::vector<float> expected;
};

class ResampleTest : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(ResampleTest, SystematicResamplingComparesStrictly) {
  // The cumulative weights are 0.5, 1.0, 1.0 and 1.0, and the four pointers are spaced 1/4 apart
  // starting from u0.
  const auto resampled = resampleSystematic(weighted({0.5, 0.5, 0.0, 0.0}), GetParam().u0);
  EXPECT_EQ(xs(resampled), GetParam().expected);
  for (const Particle& particle : resampled) {
    // Every copy gets weight 1/4 after resampling.
    EXPECT_EQ(particle.weight, 0.25);
  }
}

// With u0 = 0, the third pointer falls exactly on the cumulative weight 0.5 and, because the
// comparison is strict, stays with particle 0, giving {0, 0, 0, 1}; any positive offset moves it
// on to particle 1.
INSTANTIATE_TEST_SUITE_P(Draws, ResampleTest,
                         ::testing::Values(ResampleCase{"DrawZero", 0.0, {0, 0, 0, 1}}, ResampleCase{"DrawTiny", 1e-12, {0, 0, 1, 1}},
                                           ResampleCase{"DrawFifth", 0.2, {0, 0, 1, 1}}),
                         caseName);

TEST(ParticleFilterTest, ResampleLockedDrawsAboveZeroAndMarksTheFrame) {
  ParticleFilter filter(LocalizationConfig{}, std::nullopt);
  filter.setParticlesLocked(weighted({0.5, 0.5, 0.0, 0.0}));
  EXPECT_FALSE(filter.resampledSinceFrame());
  // The filter draws its own offset; the expected {0, 0, 1, 1} rules out the zero offset.
  filter.resampleLocked();
  EXPECT_EQ(xs(filter.particles()), (std::vector<float>{0, 0, 1, 1}));
  // resampleLocked also sets the flag that resampledSinceFrame reports.
  EXPECT_TRUE(filter.resampledSinceFrame());
}

LocalizationConfig withProcessNoise(double translationM, double translationPerM, double headingRad,
                                    double headingPerRad) {
  LocalizationConfig config;
  config.process_translation_noise_m = translationM;
  config.process_translation_noise_per_m = translationPerM;
  config.process_heading_noise_rad = headingRad;
  config.process_heading_noise_per_rad = headingPerRad;
  return config;
}

// The odometry faces +y, so a world delta of (0, 1) is 1 forward and 0 lateral; a particle facing
// +x therefore moves by (1, 0).
TEST(ParticleFilterTest, PredictionRotatesTheDeltaIntoThePreviousOdometryFrame) {
  ParticleFilter filter(withProcessNoise(0.0, 0.0, 0.0, 0.0), std::nullopt);
  filter.initializeLocked(makePose(0.0f, 0.0f, 0.0f));
  filter.setLastOdometryPose(makePose(0.0f, 0.0f, std::numbers::pi_v<float> / 2));
  filter.predictLocked(makePose(0.0f, 1.0f, 0.0f));  // one metre straight ahead of the odometry
  EXPECT_NEAR(filter.estimate().position.x(), 1.0f, 1e-4f);
  EXPECT_NEAR(filter.estimate().position.y(), 0.0f, 1e-4f);
  ASSERT_TRUE(filter.lastOdometryDelta().has_value());
  // The stored delta is the raw one, before rotation.
  EXPECT_EQ(filter.lastOdometryDelta()->position.y(), 1.0f);
}

TEST(ParticleFilterTest, ZeroDeltaStillSpreadsByTheConstantNoise) {
  LocalizationConfig many;
  // Many particles make the sample spread close to the per-step noise sigma.
  many.particle_count = 20000;
  ParticleFilter filter(many, std::nullopt);
  filter.initializeLocked(makePose(0.0f, 0.0f, 0.0f));
  // A zero delta adds no distance or turn, so only the constant noise terms remain: about 0.002 on
  // each position axis and 0.01 rad of heading.
  filter.predictLocked(Pose{});
  const Eigen::Vector3d spread = filter.spread();
  EXPECT_NEAR(spread.x(), 0.002, 0.0001);
  EXPECT_NEAR(spread.y(), 0.002, 0.0001);
  EXPECT_NEAR(spread.z(), 0.01, 0.0005);
}

TEST(ParticleFilterTest, PredictionOnAnEmptySetSeedsAroundTheEstimate) {
  ParticleFilter filter(LocalizationConfig{}, std::nullopt);
  // With no particles, predicting first seeds 128 around the estimate at the origin and then moves
  // them by the delta, so the estimate ends near x = 0.1.
  filter.predictLocked(makePose(0.1f, 0.0f, 0.0f));
  EXPECT_EQ(filter.particles().size(), 128u);
  EXPECT_NEAR(filter.estimate().position.x(), 0.1f, 0.01f);
}

// Three particles after one odometry delta, rebuilt from the generator's raw
// outputs: the seeding draws, then per particle x, y, heading (the first
// particle of each distribution takes a new pair, the second its spare, the third
// a new pair), with the noise growing with the distance and the turn.
TEST(ParticleFilterTest, PredictionDrawsPerParticleWithDistanceAndTurnProportionalNoise) {
  LocalizationConfig config = withProcessNoise(0.003, 0.4, 0.02, 0.3);
  config.particle_count = 3;
  config.rng_seed = 11;
  ParticleFilter filter(config, std::nullopt);
  const Pose seed = makePose(0.5f, -0.25f, 1.0f);
  const Eigen::Vector3d seedSigma(0.2, 0.1, 0.4);
  filter.initializeParticlesLocked(seed, seedSigma);
  const std::vector<Particle> seeded = filter.particles();
  filter.setLastOdometryPose(makePose(3.0f, 4.0f, 0.7f));
  const Pose delta = makePose(0.3f, -0.4f, -0.6f);
  filter.predictLocked(delta);

  std::mt19937 rng(11);
  for (int pairs = 0; pairs < 6; ++pairs) {  // seeding: x, y, heading pairs for particles 0 and 1, again for 2
    polarPair(rng);
  }
  const double dx = 0.3f;
  const double dy = -0.4f;
  // The distance is hypot(0.3, 0.4) = 0.5, so sigmaT = 0.5 * 0.4 + 0.003 = 0.203 and sigmaH = 0.6
  // * 0.3 + 0.02 = 0.2.
  const double sigmaT = std::hypot(dx, dy) * 0.4 + 0.003;
  const double sigmaH = std::abs(static_cast<double>(-0.6f)) * 0.3 + 0.02;
  const double c = std::cos(static_cast<double>(0.7f));
  const double s = std::sin(static_cast<double>(0.7f));
  // The delta is rotated into the previous odometry frame at heading 0.7, giving its forward and
  // lateral parts.
  const double forward = dx * c + dy * s;
  const double lateral = dy * c - dx * s;
  PolarPair x{}, y{}, heading{};
  for (std::size_t i = 0; i < 3; ++i) {
    const bool fresh = i != 1;
    if (fresh) {
      x = polarPair(rng);
      y = polarPair(rng);
      heading = polarPair(rng);
    }
    const Pose& before = seeded[i].pose;
    const double h = before.heading;
    const float noiseX = static_cast<float>((fresh ? x.first : x.spare) * sigmaT);
    const float noiseY = static_cast<float>((fresh ? y.first : y.spare) * sigmaT);
    const float noiseH = static_cast<float>((fresh ? heading.first : heading.spare) * sigmaH);
    // Forward and lateral are rotated back out by each particle's own heading.
    const float moveX = static_cast<float>(forward * std::cos(h) - lateral * std::sin(h));
    const float moveY = static_cast<float>(forward * std::sin(h) + lateral * std::cos(h));
    // Noise is added to the move before the sum is added to the position; float addition is not
    // associative, so this order matters for exact equality.
    const float expectedX = before.position.x() + (noiseX + moveX);
    const float expectedY = before.position.y() + (noiseY + moveY);
    const float expectedHeading = wrapAngle(before.heading + -0.6f + noiseH);
    const Pose& after = filter.particles()[i].pose;
    EXPECT_EQ(after.position.x(), expectedX) << i;
    EXPECT_EQ(after.position.y(), expectedY) << i;
    EXPECT_EQ(after.heading, expectedHeading) << i;
    // Prediction must leave the weights unchanged.
    EXPECT_EQ(filter.particles()[i].weight, seeded[i].weight) << i;
  }
}

// The weighted mean of a hand-made set, computed here in double precision: the
// cosine and sine of each single-precision heading are taken in double.
TEST(ParticleFilterTest, EstimateIsTheDoublePrecisionWeightedMean) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f);
  std::uniform_real_distribution<float> angle(-3.1f, 3.1f);
  std::uniform_real_distribution<double> weight(0.01, 1.0);
  // There are 20 random sets of three particles with weights in [0.01, 1).
  for (int set = 0; set < 20; ++set) {
    std::vector<Particle> particles;
    double total = 0.0, sumX = 0.0, sumY = 0.0, sumCos = 0.0, sumSin = 0.0;
    for (int i = 0; i < 3; ++i) {
      const Particle particle{makePose(coordinate(rng), coordinate(rng), angle(rng)), weight(rng)};
      particles.push_back(particle);
      const double w = particle.weight;
      total += w;
      sumX += w * particle.pose.position.x();
      sumY += w * particle.pose.position.y();
      sumCos += w * std::cos(static_cast<double>(particle.pose.heading));
      sumSin += w * std::sin(static_cast<double>(particle.pose.heading));
    }
    ParticleFilter filter(LocalizationConfig{}, std::nullopt);
    filter.setParticlesLocked(particles);
    filter.updateEstimateLocked();
    EXPECT_EQ(filter.estimate().position.x(), static_cast<float>(sumX / total)) << set;
    EXPECT_EQ(filter.estimate().position.y(), static_cast<float>(sumY / total)) << set;
    // The heading is the atan2 of the weighted sine and cosine sums, converted to float and then
    // wrapped.
    EXPECT_EQ(filter.estimate().heading, wrapAngle(static_cast<float>(std::atan2(sumSin, sumCos)))) << set;
  }
}

TEST(ParticleFilterTest, EstimateAveragesHeadingsAcrossTheWrap) {
  ParticleFilter filter(LocalizationConfig{}, std::nullopt);
  filter.setParticlesLocked({Particle{makePose(0.0f, 0.0f, 3.0f), 0.5}, Particle{makePose(2.0f, 0.0f, -3.0f), 0.5}});
  filter.updateEstimateLocked();
  // Headings 3 and -3 average near ±pi, not 0, because the mean is taken on the circle; the sign
  // can land either way, hence abs.
  EXPECT_NEAR(std::abs(filter.estimate().heading), std::numbers::pi, 1e-6);
  // Positions still average linearly: (0 + 2) / 2 = 1.
  EXPECT_FLOAT_EQ(filter.estimate().position.x(), 1.0f);
}

// The measurement update queries the map for the whole set at once; every
// weight must come out exactly as computeParticleLogWeight gives it, for tight
// and for wide clouds on the competition tables.
class WholeSetWeighingTest : public ::testing::TestWithParam<std::string> {};

TEST_P(WholeSetWeighingTest, WeightsEqualThoseOfComputeParticleLogWeight) {
  const map::WorldMap table =
      map::FtmapReader::readFile(TARVIO_SOURCE_DIR "/examples/tables/" + GetParam());
  LocalizationConfig config;
  config.particle_count = 300;
  // No injection and no resampling, so integration only reweights the particles and indices stay
  // aligned with the reference.
  config.observation_injection_ratio = 0.0;
  config.resample_effective_sample_ratio = 0.0;
  auto sighting = [](Observation::SurfaceKind kind, float forward, float strafe, bool detected) {
    Observation::SurfaceMeasurement measurement;
    measurement.kind = kind;
    measurement.sensor = {forward, strafe};
    measurement.detected = detected;
    measurement.sigma_cm = 0.7;
    return measurement;
  };
  // Clouds range from 0.5 mm to 2 m wide, so some particles fall off the table or far from any
  // line.
  for (const double spread : {0.0005, 0.02, 0.1, 0.5, 2.0}) {
    for (const Pose& seen : {makePose(0.6f, 0.6f, 0.0f), makePose(1.22f, 0.61f, 1.3f), makePose(0.05f, 1.2f, -2.0f)}) {
      Observation observation = makeObservation(seen, {0.05, 0.05, 0.1});
      // Lines and walls, both detected and missed, so every kind of surface term is computed for
      // the whole set.
      observation.surface_measurements = {sighting(Observation::SurfaceKind::LINE, 8.0f, 3.0f, true),
                                          sighting(Observation::SurfaceKind::LINE, 8.0f, -3.0f, false),
                                          sighting(Observation::SurfaceKind::WALL, 10.0f, 0.0f, true),
                                          sighting(Observation::SurfaceKind::WALL, -10.0f, 0.0f, false)};
      ParticleFilter filter(config, table);
      filter.initializeParticlesLocked(seen, Eigen::Vector3d(spread, spread, 0.3));
      std::vector<Particle> expected = filter.particles();
      for (Particle& particle : expected) {
        particle.weight = filter.computeParticleLogWeight(particle, observation);
      }
      ParticleFilter reference(config, table);
      reference.setParticlesLocked(expected);
      reference.normalizeWeightsLocked();

      filter.integrateObservationLocked(observation);
      ASSERT_EQ(filter.particles().size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        // The weights are compared as bit patterns, so even a rounding difference in the last bit
        // fails the test.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(filter.particles()[i].weight),
                  std::bit_cast<std::uint64_t>(reference.particles()[i].weight))
            << "spread " << spread << ", particle " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, WholeSetWeighingTest,
                         ::testing::Values("competition_v1.ftmap", "competition_v2.ftmap"),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

TEST(ParticleFilterTest, WrapKeepsAnglesInTheHalfOpenInterval) {
  // Angles wrap into [-pi, pi): 3pi/2 becomes -pi/2, and pi itself maps to -pi.
  EXPECT_FLOAT_EQ(wrapAngle(3.0 * std::numbers::pi / 2), -std::numbers::pi_v<float> / 2);
  EXPECT_DOUBLE_EQ(wrapAngleDouble(std::numbers::pi), -std::numbers::pi);
  // Values already in range come back unchanged.
  EXPECT_DOUBLE_EQ(wrapAngleDouble(-0.5), -0.5);
}

}  // namespace
}  // namespace libtvo::localization
