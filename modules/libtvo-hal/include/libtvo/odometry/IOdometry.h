#pragma once
// The robot's pose relative to the last reset, as each platform bundle measures
// it. Results are in metres and radians. Reads may advance an attached
// simulator, so none of the operations is const.

#include <libtvo/foundation/types.h>

namespace libtvo::odometry {

enum class OdometrySource : int {
  INTERNAL = 0,
  CALIBRATION_BOARD = 1,
};

struct DistanceFromOrigin {
  double forward = 0.0;        // metres along x
  double lateral = 0.0;        // metres along y
  double straight_line = 0.0;  // metres, Euclidean
};

class IOdometry {
 public:
  virtual ~IOdometry();

  // Advances the odometry; dt is the caller's period in seconds.
  virtual void update(double dt) = 0;
  virtual foundation::Pose getPose() = 0;
  virtual DistanceFromOrigin getDistanceFromOrigin() = 0;
  virtual double getHeading() = 0;
  // target minus heading, wrapped to [-pi, pi).
  virtual double getHeadingError(double target_heading_rad) = 0;
  virtual double getAbsoluteHeading() = 0;
  virtual double getPathLength() = 0;
  virtual void reset() = 0;
  virtual void setPreferredSource(OdometrySource source) = 0;
  virtual OdometrySource getPreferredSource() = 0;
  virtual OdometrySource getActiveSource() = 0;
  virtual foundation::Pose getPoseFromSource(OdometrySource source) = 0;
  virtual bool isSourceAvailable(OdometrySource source) = 0;
  virtual foundation::Pose getInternalPose() = 0;
  virtual double getInternalHeading() = 0;
  virtual DistanceFromOrigin getInternalDistanceFromOrigin() = 0;

 protected:
  IOdometry() = default;
  IOdometry(const IOdometry&) = default;
  IOdometry& operator=(const IOdometry&) = default;
};

}  // namespace libtvo::odometry
