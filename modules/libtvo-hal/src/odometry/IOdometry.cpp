#include <libtvo/odometry/IOdometry.h>

namespace libtvo::odometry {

// Defined here so that the interface's type information exists once per process.
IOdometry::~IOdometry() = default;

}  // namespace libtvo::odometry
