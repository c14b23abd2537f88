#pragma once

#include <libtvo/foundation/types.h>
#include <libtvo/localization/LocalizationConfig.h>
#include <libtvo/localization/Observation.h>
#include <libtvo/localization/Particle.h>
#include <libtvo/map/WorldMap.h>

#include <Eigen/Core>

#include <optional>
#include <random>
#include <vector>

namespace libtvo::localization {

// Wraps an angle into [-pi, pi): computed in double precision, stored in single.
float wrapAngle(double angle);
// The same wrap without narrowing.
double wrapAngleDouble(double angle);

// All four components are finite numbers.
bool isFinitePose(const foundation::Pose& pose);

// Systematic resampling of a normalised set with the first pointer at u0 (in
// [0, 1/N)); every copy gets weight 1/N. The comparison against the cumulative
// weight is strict, so u0 = 0 selects the first particle for every pointer that
// lands exactly on a boundary.
std::vector<Particle> resampleSystematic(const std::vector<Particle>& particles, double u0);

// The particle filter behind a Localization: a set of weighted planar poses,
// moved by odometry deltas with noise, weighed against pose observations and
// line/wall sightings on the table map, resampled when the weights degenerate.
// Poses are in metres and radians, the map in centimetres. There is no locking
// here: every operation runs while the owning service holds its mutex (hence the
// names), and `rng` is the only source of randomness.
class ParticleFilter {
 public:
  ParticleFilter(const LocalizationConfig& config, std::optional<map::WorldMap> tableMap);

  // Replaces the set by a fresh cloud around `pose`; the estimate becomes `pose`.
  void initializeParticlesLocked(const foundation::Pose& pose, const Eigen::Vector3d& sigma);
  void initializeLocked(const foundation::Pose& pose);
  // An observed pose to seed around: a component that is not a finite number
  // (an axis that carries no observation) keeps the estimate's value.
  foundation::Pose seedPoseFor(const foundation::Pose& observed) const;
  // Moves every particle by an odometry delta given in the frame of lastOdometryPose().
  void predictLocked(const foundation::Pose& delta);
  // A particle whose pose is not finite gets -infinity, so it leaves the set at
  // the next resampling. An observed axis whose value is not finite counts as
  // not observed, as one with an infinite sigma.
  double computeParticleLogWeight(const Particle& particle, const Observation& observation) const;
  // A log weight that is not a number counts as -infinity (weight 0); the set
  // falls back to uniform weights only when no particle has a usable one.
  void normalizeWeightsLocked();
  // The weighted mean of the particles whose pose is finite.
  void updateEstimateLocked();
  void resampleLocked();
  // The measurement update: every particle's log weight for the observed pose and
  // the sightings, then normalisation (the estimate is left to updateEstimateLocked).
  void reweighLocked(const Observation& observation);
  void integrateObservationLocked(const Observation& observation);

  double effectiveSampleSize() const;
  // Weighted standard deviation of the set about the estimate (x, y, heading),
  // over the particles whose pose is finite.
  Eigen::Vector3d spread() const;

  const LocalizationConfig& config() const { return config_; }
  const foundation::Pose& estimate() const { return estimate_; }
  const std::vector<Particle>& particles() const { return particles_; }
  // Starts from a hand-made set (tests, replays); the weights are taken as given.
  void setParticlesLocked(std::vector<Particle> particles) { particles_ = std::move(particles); }

  const foundation::Pose& lastOdometryPose() const { return lastOdometryPose_; }
  void setLastOdometryPose(const foundation::Pose& pose) { lastOdometryPose_ = pose; }
  const std::optional<foundation::Pose>& lastOdometryDelta() const { return lastOdometryDelta_; }
  bool resampledSinceFrame() const { return resampledSinceFrame_; }
  void clearResampledSinceFrame() { resampledSinceFrame_ = false; }

 private:
  std::size_t particleCountForInit() const;
  // Redraws the first k particles around the observed pose on its finite axes.
  void injectAroundObservation(const Observation& observation, std::size_t count);

  LocalizationConfig config_;
  foundation::Pose estimate_{};
  foundation::Pose lastOdometryPose_{};
  std::vector<Particle> particles_;
  std::mt19937 rng_;
  std::optional<map::WorldMap> tableMap_;
  bool resampledSinceFrame_ = false;
  std::optional<foundation::Pose> lastOdometryDelta_;
  // Scratch of the measurement update: the sensor points of the set and their
  // map probes, kept between updates.
  std::vector<map::Point2D> fieldPoints_;
  std::vector<map::SurfaceProbe> probes_;
  std::vector<float> headingCosines_;
  std::vector<float> headingSines_;
};

}  // namespace libtvo::localization
