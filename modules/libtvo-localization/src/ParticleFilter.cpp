#include <libtvo/localization/ParticleFilter.h>

#include <libtvo/localization/FilterRandom.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace libtvo::localization {

namespace {

using foundation::Pose;

constexpr double kSeedSigma = 1e-4;     // spread of a cloud seeded on a known pose
constexpr double kMinSigma = 1e-6;      // floor of every standard deviation
constexpr double kMinSurfaceSigmaCm = 0.001;
constexpr double kMetresToCm = 100.0;

// Seeding needs some spread on every axis, also on axes that were not observed.
double seedSigma(double sigma) {
  return std::isfinite(sigma) ? std::max(sigma, kMinSigma) : kSeedSigma;
}

// An axis counts as observed when its sigma is a finite number.
bool observed(double sigma) {
  return std::abs(sigma) <= std::numeric_limits<double>::max();
}

// The observed x, y and heading, for per-axis access.
double observedValue(const Observation& observation, int axis) {
  const Pose& seen = observation.pose;
  return axis == 0 ? seen.position.x() : axis == 1 ? seen.position.y() : seen.heading;
}

// An axis carries an observation when both its sigma and its value are finite.
bool observedAxis(const Observation& observation, int axis) {
  return observed(observation.sigma[axis]) && std::isfinite(observedValue(observation, axis));
}

float narrow(double value) {
  return static_cast<float>(value);
}

// Where the sensor of a sighting lies on the table for a particle (cm).
float centimetres(float metres) { return static_cast<float>(kMetresToCm) * metres; }

bool seesWall(const Observation::SurfaceMeasurement& measurement) {
  return measurement.kind != Observation::SurfaceKind::LINE;
}

// The spread of a sighting's distance term and its logarithm: the same for
// every particle, so computed once per sighting.
struct SightingScale {
  double sigma;
  double logSigma;
};

SightingScale sightingScale(const Observation::SurfaceMeasurement& measurement) {
  const double sigma = std::max(measurement.sigma_cm, kMinSurfaceSigmaCm);
  return {sigma, std::log(sigma)};
}

// The log likelihood of a sighting given the surface test and the distance to
// the nearest surface of its kind at the sensor's field position.
double surfaceLogWeight(const map::SurfaceProbe& probe, const Observation::SurfaceMeasurement& measurement,
                        const SightingScale& scale) {
  const bool on = probe.on;
  const double distance = probe.distance;
  const double v = distance / scale.sigma;
  const double q = 0.5 * v * v;
  if (measurement.detected) {
    // A sighting away from every surface is less likely than one on it.
    return on ? -q - scale.logSigma : -q - scale.logSigma - 0.5;
  }
  // A missed surface right under the sensor is strongly unlikely; away from it
  // the penalty fades with the distance.
  return on ? -(q + 1.0) : -std::exp(-q);
}

// The surface test and the distance at the sensor's field position, in one
// pass: the same results as sensorIsOnWall / sensorIsOnLine, which project the
// sensor the same way, and the nearest-distance query there.
double surfaceLogWeight(const map::WorldMap& tableMap, const Particle& particle,
                        const Observation::SurfaceMeasurement& measurement) {
  const map::Point2D field = tableMap.sensorFieldPosition(centimetres(particle.pose.position.x()),
                                                          centimetres(particle.pose.position.y()),
                                                          particle.pose.heading, measurement.sensor);
  return surfaceLogWeight(
      seesWall(measurement) ? tableMap.probeWalls(field.x_cm, field.y_cm) : tableMap.probeLines(field.x_cm, field.y_cm),
      measurement, sightingScale(measurement));
}

// The floored sigmas of the observed pose axes (x, y, heading) and their
// logarithms: the same for every particle, so computed once per observation.
struct PoseScales {
  bool observed[3];
  double floored[3];
  double logFloored[3];
};

PoseScales poseScales(const Observation& observation) {
  PoseScales scales{};
  for (int axis = 0; axis < 3; ++axis) {
    const double sigma = observation.sigma[axis];
    scales.observed[axis] = observedAxis(observation, axis);
    if (scales.observed[axis]) {
      scales.floored[axis] = std::max(sigma, kMinSigma);
      scales.logFloored[axis] = std::log(scales.floored[axis]);
    }
  }
  return scales;
}

// The pose terms of a particle's log weight, in the order x, y, heading.
double poseLogWeight(const Pose& pose, const Observation& observation, const PoseScales& scales) {
  double logWeight = 0.0;
  const auto poseTerm = [&logWeight, &scales](int axis, double difference) {
    const double residual = difference / scales.floored[axis];
    logWeight += -0.5 * residual * residual - scales.logFloored[axis];
  };
  const Pose& seen = observation.pose;
  if (scales.observed[0]) {
    poseTerm(0, pose.position.x() - seen.position.x());
  }
  if (scales.observed[1]) {
    poseTerm(1, pose.position.y() - seen.position.y());
  }
  if (scales.observed[2]) {
    poseTerm(2, wrapAngleDouble(pose.heading - seen.heading));
  }
  return logWeight;
}

}  // namespace

double wrapAngleDouble(double angle) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  double wrapped = std::fmod(angle + std::numbers::pi, kTwoPi);
  if (wrapped < 0.0) {
    wrapped += kTwoPi;
  }
  return wrapped - std::numbers::pi;
}

float wrapAngle(double angle) {
  return narrow(wrapAngleDouble(angle));
}

bool isFinitePose(const Pose& pose) {
  return std::isfinite(pose.position.x()) && std::isfinite(pose.position.y()) &&
         std::isfinite(pose.position.z()) && std::isfinite(pose.heading);
}

std::vector<Particle> resampleSystematic(const std::vector<Particle>& particles, double u0) {
  std::vector<Particle> resampled;
  const std::size_t count = particles.size();
  if (count == 0) {
    return resampled;
  }
  resampled.reserve(count);
  const double step = 1.0 / static_cast<double>(count);
  std::size_t j = 0;
  double cumulative = particles[0].weight;
  for (std::size_t i = 0; i < count; ++i) {
    const double u = static_cast<double>(i) * step + u0;
    while (u > cumulative && j < count - 1) {
      ++j;
      cumulative += particles[j].weight;
    }
    resampled.push_back(Particle{particles[j].pose, step});
  }
  return resampled;
}

ParticleFilter::ParticleFilter(const LocalizationConfig& config, std::optional<map::WorldMap> tableMap)
    : config_(config), rng_(config.rng_seed), tableMap_(std::move(tableMap)) {}

std::size_t ParticleFilter::particleCountForInit() const {
  return config_.particle_count < 2 ? 1 : static_cast<std::size_t>(config_.particle_count);
}

void ParticleFilter::initializeParticlesLocked(const Pose& pose, const Eigen::Vector3d& sigma) {
  const std::size_t count = particleCountForInit();
  particles_.clear();
  particles_.reserve(count);

  PolarNormal noiseX(seedSigma(sigma.x()));
  PolarNormal noiseY(seedSigma(sigma.y()));
  PolarNormal noiseHeading(seedSigma(sigma.z()));
  const double weight = 1.0 / static_cast<double>(count);
  for (std::size_t i = 0; i < count; ++i) {
    Particle particle{pose, weight};
    particle.pose.position.x() += narrow(noiseX(rng_));
    particle.pose.position.y() += narrow(noiseY(rng_));
    particle.pose.heading = wrapAngle(pose.heading + narrow(noiseHeading(rng_)));
    particles_.push_back(particle);
  }
  estimate_ = pose;
}

void ParticleFilter::initializeLocked(const Pose& pose) {
  initializeParticlesLocked(pose, Eigen::Vector3d::Constant(kSeedSigma));
}

Pose ParticleFilter::seedPoseFor(const Pose& observed) const {
  Pose seed = observed;
  for (int axis = 0; axis < 3; ++axis) {
    if (!std::isfinite(seed.position[axis])) {
      seed.position[axis] = estimate_.position[axis];
    }
  }
  if (!std::isfinite(seed.heading)) {
    seed.heading = estimate_.heading;
  }
  return seed;
}

void ParticleFilter::predictLocked(const Pose& delta) {
  lastOdometryDelta_ = delta;
  if (particles_.empty()) {
    initializeParticlesLocked(estimate_, Eigen::Vector3d::Constant(kSeedSigma));
  }

  const double dx = delta.position.x();
  const double dy = delta.position.y();
  const double dHeading = delta.heading;
  const double travelled = std::hypot(dx, dy);
  const double sigmaTranslation = std::max(
      kMinSigma, travelled * config_.process_translation_noise_per_m + config_.process_translation_noise_m);
  const double sigmaHeading = std::max(
      kMinSigma, std::abs(dHeading) * config_.process_heading_noise_per_rad + config_.process_heading_noise_rad);
  PolarNormal noiseX(sigmaTranslation);
  PolarNormal noiseY(sigmaTranslation);
  PolarNormal noiseHeading(sigmaHeading);

  // The odometry moved in its own frame; each particle applies the same body
  // motion from its own heading.
  const double previousHeading = lastOdometryPose_.heading;
  const double s = std::sin(previousHeading);
  const double c = std::cos(previousHeading);
  const double forward = dx * c + dy * s;
  const double lateral = dy * c - dx * s;
  const float turn = delta.heading;

  for (Particle& particle : particles_) {
    const double heading = particle.pose.heading;
    const double sp = std::sin(heading);
    const double cp = std::cos(heading);
    const float noiseDx = narrow(noiseX(rng_));
    particle.pose.position.x() += noiseDx + narrow(forward * cp - lateral * sp);
    const float noiseDy = narrow(noiseY(rng_));
    particle.pose.position.y() += noiseDy + narrow(forward * sp + lateral * cp);
    particle.pose.heading = wrapAngle(particle.pose.heading + turn + narrow(noiseHeading(rng_)));
  }
  updateEstimateLocked();
}

double ParticleFilter::computeParticleLogWeight(const Particle& particle, const Observation& observation) const {
  if (!isFinitePose(particle.pose)) {
    return -std::numeric_limits<double>::infinity();
  }
  double logWeight = poseLogWeight(particle.pose, observation, poseScales(observation));
  if (tableMap_) {
    for (const auto& measurement : observation.surface_measurements) {
      logWeight += surfaceLogWeight(*tableMap_, particle, measurement);
    }
  }
  return logWeight;
}

void ParticleFilter::normalizeWeightsLocked() {
  double largest = -std::numeric_limits<double>::infinity();
  for (const Particle& particle : particles_) {
    if (!std::isnan(particle.weight)) {
      largest = std::max(largest, particle.weight);
    }
  }
  double total = 0.0;
  for (Particle& particle : particles_) {
    particle.weight = std::isnan(particle.weight) ? 0.0 : std::exp(particle.weight - largest);
    total += particle.weight;
  }
  if (std::isfinite(total) && total > 0.0) {
    for (Particle& particle : particles_) {
      particle.weight /= total;
    }
    return;
  }
  const double uniform = 1.0 / static_cast<double>(particles_.size());
  for (Particle& particle : particles_) {
    particle.weight = uniform;
  }
}

void ParticleFilter::updateEstimateLocked() {
  double total = 0.0;
  double sumX = 0.0;
  double sumY = 0.0;
  double sumCos = 0.0;
  double sumSin = 0.0;
  for (const Particle& particle : particles_) {
    if (!isFinitePose(particle.pose)) {
      continue;
    }
    const double w = particle.weight;
    total += w;
    sumX += w * particle.pose.position.x();
    sumY += w * particle.pose.position.y();
    const double heading = particle.pose.heading;
    sumCos += w * std::cos(heading);
    sumSin += w * std::sin(heading);
  }
  if (!(total > 0.0)) {
    return;
  }
  estimate_.position.x() = narrow(sumX / total);
  estimate_.position.y() = narrow(sumY / total);
  estimate_.heading = wrapAngle(narrow(std::atan2(sumSin, sumCos)));
}

void ParticleFilter::resampleLocked() {
  if (particles_.empty()) {
    return;
  }
  const double step = 1.0 / static_cast<double>(particles_.size());
  const double u0 = uniformCanonical(rng_) * step;
  particles_ = resampleSystematic(particles_, u0);
  resampledSinceFrame_ = true;
}

double ParticleFilter::effectiveSampleSize() const {
  double sumSquares = 0.0;
  for (const Particle& particle : particles_) {
    sumSquares += particle.weight * particle.weight;
  }
  return sumSquares > 0.0 ? 1.0 / sumSquares : 0.0;
}

// computeParticleLogWeight for every particle, with each sighting's map
// queries made for the whole set at once (the sensor points of a set lie close
// together, so they share most of the work); each weight adds up the same
// terms in the same order.
void ParticleFilter::reweighLocked(const Observation& observation) {
  const PoseScales scales = poseScales(observation);
  for (Particle& particle : particles_) {
    particle.weight = poseLogWeight(particle.pose, observation, scales);
  }
  if (tableMap_ && !observation.surface_measurements.empty()) {
    const std::size_t count = particles_.size();
    fieldPoints_.resize(count);
    probes_.resize(count);
    headingCosines_.resize(count);
    headingSines_.resize(count);
    // sensorFieldPosition's cosine and sine, once per particle for all sightings.
    for (std::size_t i = 0; i < count; ++i) {
      headingCosines_[i] = std::cos(particles_[i].pose.heading);
      headingSines_[i] = std::sin(particles_[i].pose.heading);
    }
    for (const auto& measurement : observation.surface_measurements) {
      for (std::size_t i = 0; i < count; ++i) {
        const Pose& pose = particles_[i].pose;
        fieldPoints_[i] = map::WorldMap::projectSensor(centimetres(pose.position.x()), centimetres(pose.position.y()),
                                                       headingCosines_[i], headingSines_[i], measurement.sensor);
      }
      if (seesWall(measurement)) {
        tableMap_->probeWalls(fieldPoints_, probes_);
      } else {
        tableMap_->probeLines(fieldPoints_, probes_);
      }
      const SightingScale scale = sightingScale(measurement);
      for (std::size_t i = 0; i < count; ++i) {
        particles_[i].weight += surfaceLogWeight(probes_[i], measurement, scale);
      }
    }
  }
  for (Particle& particle : particles_) {
    if (!isFinitePose(particle.pose)) {
      particle.weight = -std::numeric_limits<double>::infinity();
    }
  }
  normalizeWeightsLocked();
}

void ParticleFilter::injectAroundObservation(const Observation& observation, std::size_t count) {
  const Eigen::Vector3d& sigma = observation.sigma;
  PolarNormal noiseX(std::max(sigma.x(), kMinSigma));
  PolarNormal noiseY(std::max(sigma.y(), kMinSigma));
  PolarNormal noiseHeading(std::max(sigma.z(), kMinSigma));
  const Pose& seen = observation.pose;
  const bool observedX = observedAxis(observation, 0);
  const bool observedY = observedAxis(observation, 1);
  const bool observedHeading = observedAxis(observation, 2);
  for (std::size_t i = 0; i < count; ++i) {
    Pose& pose = particles_[i].pose;
    if (observedX) {
      pose.position.x() = seen.position.x() + narrow(noiseX(rng_));
    }
    if (observedY) {
      pose.position.y() = seen.position.y() + narrow(noiseY(rng_));
    }
    if (observedHeading) {
      pose.heading = wrapAngle(seen.heading + narrow(noiseHeading(rng_)));
    }
  }
}

void ParticleFilter::integrateObservationLocked(const Observation& observation) {
  if (particles_.empty()) {
    initializeParticlesLocked(seedPoseFor(observation.pose), observation.sigma);
  }
  reweighLocked(observation);
  updateEstimateLocked();

  const double count = static_cast<double>(particles_.size());
  if (config_.resample_effective_sample_ratio * count > effectiveSampleSize()) {
    resampleLocked();
  }

  const double size = static_cast<double>(particles_.size());
  const double share = size * config_.observation_injection_ratio;
  std::size_t injected = 0;
  if (share >= size) {
    injected = particles_.size();
  } else if (share > 0.0) {
    injected = static_cast<std::size_t>(std::lround(share));
  }
  if (injected > 0) {
    injectAroundObservation(observation, injected);
    reweighLocked(observation);
  }
  updateEstimateLocked();
}

Eigen::Vector3d ParticleFilter::spread() const {
  double total = 0.0;
  for (const Particle& particle : particles_) {
    if (isFinitePose(particle.pose)) {
      total += particle.weight;
    }
  }
  if (!(total > 0.0)) {
    return Eigen::Vector3d::Zero();
  }
  double varX = 0.0;
  double varY = 0.0;
  double varHeading = 0.0;
  for (const Particle& particle : particles_) {
    if (!isFinitePose(particle.pose)) {
      continue;
    }
    const double dx = static_cast<double>(particle.pose.position.x()) - estimate_.position.x();
    const double dy = static_cast<double>(particle.pose.position.y()) - estimate_.position.y();
    const double dh = wrapAngleDouble(static_cast<double>(particle.pose.heading) - estimate_.heading);
    varX += particle.weight * dx * dx;
    varY += particle.weight * dy * dy;
    varHeading += particle.weight * dh * dh;
  }
  return {std::sqrt(std::max(0.0, varX / total)), std::sqrt(std::max(0.0, varY / total)),
          std::sqrt(std::max(0.0, varHeading / total))};
}

}  // namespace libtvo::localization
