/*
 * Reports the pose of the simulator attached to MockPlatform through the IOdometry interface,
 * converted from centimetres to metres. Every pose read goes through odometryPose, which advances
 * an auto-ticking simulator by one step, so each query can move the simulation. update samples
 * positions and adds the straight-line steps between them to the path length. reset drops the
 * previous sample and moves the simulator origin, so the jump is not counted. Pose, distance and
 * path length first require back-EMF to be available; heading queries do not.
 */
#include "MockOdometry.h"

#include <libtvo/odometry/OdometryFactory.h>
#include <mervak/SpeedModeContext.h>
#include <platform/mock/core/MockPlatform.h>

#include <cmath>
#include <optional>
#include <utility>

namespace libtvo::odometry {
namespace {

using platform::mock::core::MockPlatform;

constexpr double kPi = 3.141592653589793;

// Into [-pi, pi); +pi maps to -pi.
double wrap(double angle) {
  // Example: 3.5 gives -2.78. For -4, fmod returns -0.86, which is shifted to 5.42 and gives 2.28.
  double r = std::fmod(angle + kPi, 2.0 * kPi);
  if (r < 0.0) {
    r += 2.0 * kPi;
  }
  return r - kPi;
}

// The simulator's odometry pose (cm, rad) relative to the last reset, after one
// auto-tick step; nothing while no simulator is attached.
std::optional<sim::Pose2D> odometryPose() {
  MockPlatform& platform = MockPlatform::instance();
  if (!platform.hasSim()) {
    return std::nullopt;
  }
  platform.autoTickIfEnabled();
  return platform.simOdometryRelativePose();
}

void requireBemf(const char* what) { foundation::SpeedModeContext::instance().assertBemfAvailable(what); }

}  // namespace

std::shared_ptr<IOdometry> createOdometry(std::shared_ptr<kinematics::IKinematics> kinematics) {
  return std::make_shared<MockOdometry>(std::move(kinematics));
}

MockOdometry::MockOdometry(std::shared_ptr<kinematics::IKinematics> kinematics) : kinematics_(std::move(kinematics)) {}

// dt is ignored, and the first sample after construction or reset only sets the baseline.
// Positions (300, 400) cm then (0, 0) cm add 5.0 m.
void MockOdometry::update(double /*dt*/) {
  const auto pose = odometryPose();
  if (!pose) {
    return;
  }
  const float x = pose->x * 0.01f;
  const float y = pose->y * 0.01f;
  if (lastValid_) {
    const double dx = x - lastX_;
    const double dy = y - lastY_;
    pathLength_ += std::sqrt(dx * dx + dy * dy);
  }
  lastX_ = x;
  lastY_ = y;
  lastValid_ = true;
}

foundation::Pose MockOdometry::getPose() {
  requireBemf("IOdometry::getPose");
  foundation::Pose result;
  if (const auto pose = odometryPose()) {
    result.position = Eigen::Vector3f(pose->x * 0.01f, pose->y * 0.01f, 0.0f);
    // Unlike getHeading, this heading is not wrapped.
    result.heading = pose->theta;
  }
  return result;
}

DistanceFromOrigin MockOdometry::getDistanceFromOrigin() {
  requireBemf("IOdometry::getDistanceFromOrigin");
  const Eigen::Vector3f position = getPose().position;
  return {position.x(), position.y(), position.norm()};
}

double MockOdometry::getHeading() {
  const auto pose = odometryPose();
  return pose ? wrap(pose->theta) : 0.0;
}

double MockOdometry::getHeadingError(double target_heading_rad) {
  // A target of 3.0 with a heading of -3.0 gives 6.0, which wraps to about -0.28.
  return wrap(target_heading_rad - getHeading());
}

double MockOdometry::getAbsoluteHeading() { return getHeading(); }

double MockOdometry::getPathLength() {
  requireBemf("IOdometry::getPathLength");
  return pathLength_;
}

// The accumulated path length is kept.
void MockOdometry::reset() {
  lastValid_ = false;
  MockPlatform::instance().resetSimOrigin();
}

void MockOdometry::setPreferredSource(OdometrySource /*source*/) {}

OdometrySource MockOdometry::getPreferredSource() { return OdometrySource::INTERNAL; }

OdometrySource MockOdometry::getActiveSource() { return OdometrySource::INTERNAL; }

foundation::Pose MockOdometry::getPoseFromSource(OdometrySource /*source*/) { return getInternalPose(); }

bool MockOdometry::isSourceAvailable(OdometrySource source) { return source == OdometrySource::INTERNAL; }

foundation::Pose MockOdometry::getInternalPose() { return getPose(); }

double MockOdometry::getInternalHeading() { return getHeading(); }

DistanceFromOrigin MockOdometry::getInternalDistanceFromOrigin() { return getDistanceFromOrigin(); }

}  // namespace libtvo::odometry
