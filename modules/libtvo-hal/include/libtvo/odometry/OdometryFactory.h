#pragma once
// The odometry of the platform bundle the library is built against.

#include <libtvo/odometry/IOdometry.h>

#include <memory>

namespace libtvo::kinematics {
class IKinematics;
}

namespace libtvo::odometry {

// A new odometry object on every call. It keeps kinematics alive for as long as
// it lives (a bundle may hand the drivetrain's matrices to its coprocessor).
std::shared_ptr<IOdometry> createOdometry(std::shared_ptr<kinematics::IKinematics> kinematics);

}  // namespace libtvo::odometry
