#pragma once
// The mock bundle's odometry: the dead-reckoned pose of the simulator attached
// to the mock platform, relative to its last reset, in metres. Without a
// simulator every read is zero.

#include <libtvo/odometry/IOdometry.h>

#include <memory>

namespace libtvo::kinematics {
class IKinematics;
}

namespace libtvo::odometry {

class MockOdometry final : public IOdometry {
 public:
  explicit MockOdometry(std::shared_ptr<kinematics::IKinematics> kinematics);

  void update(double dt) override;
  foundation::Pose getPose() override;
  DistanceFromOrigin getDistanceFromOrigin() override;
  double getHeading() override;
  double getHeadingError(double target_heading_rad) override;
  double getAbsoluteHeading() override;
  double getPathLength() override;
  void reset() override;
  void setPreferredSource(OdometrySource source) override;
  OdometrySource getPreferredSource() override;
  OdometrySource getActiveSource() override;
  foundation::Pose getPoseFromSource(OdometrySource source) override;
  bool isSourceAvailable(OdometrySource source) override;
  foundation::Pose getInternalPose() override;
  double getInternalHeading() override;
  DistanceFromOrigin getInternalDistanceFromOrigin() override;

 private:
  std::shared_ptr<kinematics::IKinematics> kinematics_;  // kept alive, not used by the mock
  double pathLength_ = 0.0;
  float lastX_ = 0.0f;
  float lastY_ = 0.0f;
  bool lastValid_ = false;
};

}  // namespace libtvo::odometry
