#include <libtvo/kinematics/IKinematics.h>

namespace libtvo::kinematics {

// Defined out of line so that the interface's type information lives once, in this
// shared library, for every module that passes kinematics objects around.
IKinematics::~IKinematics() = default;

}  // namespace libtvo::kinematics
