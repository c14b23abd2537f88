#pragma once

#include <cmath>

namespace libtvo::drive::detail {

// No control loop runs faster than a microsecond. Dividing a change by a shorter
// period gives absurd rates (a few encoder ticks over 1e-310 s are about 1e308 rad/s),
// so such a period, like one that is not a positive finite number, gives no sample.
inline constexpr double kShortestControlPeriod = 1e-6;

inline bool isControlPeriod(double dt) { return dt >= kShortestControlPeriod && std::isfinite(dt); }

}  // namespace libtvo::drive::detail
