#pragma once

#include <libtvo/foundation/types.h>

namespace libtvo::localization {

// One pose hypothesis. Between filter operations the weights of a set sum to 1.
struct Particle {
  foundation::Pose pose{};
  double weight = 0.0;
};

}  // namespace libtvo::localization
