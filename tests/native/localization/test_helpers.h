#pragma once
// Small builders shared by the localization tests.

#include <libtvo/foundation/types.h>
#include <libtvo/localization/Observation.h>

#include <Eigen/Core>

namespace libtvo::localization::testing {

inline foundation::Pose makePose(float x, float y, float heading) {
  foundation::Pose pose;
  pose.position = {x, y, 0.0f};
  pose.heading = heading;
  return pose;
}

inline Observation makeObservation(const foundation::Pose& pose, const Eigen::Vector3d& sigma) {
  Observation observation;
  observation.pose = pose;
  observation.sigma = sigma;
  return observation;
}

}  // namespace libtvo::localization::testing
