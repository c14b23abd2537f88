#pragma once

#include <libtvo/foundation/types.h>

namespace libtvo::foundation {

// Static, velocity and acceleration feedforward: kS*sign(v) + kV*v + kA*a.
class FeedforwardController {
 public:
  explicit FeedforwardController(Feedforward config = {}) : config(config) {}

  // The kS term follows the sign bit of the velocity and is left out at +0.0 and
  // -0.0; a NaN velocity compares unequal to zero and so keeps it.
  double calculate(double velocity, double acceleration = 0.0) const;

  Feedforward config;
};

}  // namespace libtvo::foundation
