/*
 * Adds kS, with the velocity's sign, to kV*v + kA*a for nonzero velocity only; kS=0.2, kV=1.5,
 * kA=0.1, v=-2, a=1 gives -2.9 - 0.2 = -3.1.
 */
#include <libtvo/foundation/FeedforwardController.h>

#include <cmath>

namespace libtvo::foundation {

double FeedforwardController::calculate(double velocity, double acceleration) const {
  double ff = config.kV * velocity + config.kA * acceleration;
  if (velocity != 0.0) {
    ff += std::signbit(velocity) ? -config.kS : config.kS;
  }
  return ff;
}

}  // namespace libtvo::foundation
