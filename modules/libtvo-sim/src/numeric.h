#pragma once
// Float-to-integer conversions without undefined behaviour: out-of-range values
// saturate to the integer type's range and NaN gives 0.

#include <cmath>
#include <limits>
#include <type_traits>

namespace libtvo::sim::detail {

template <class Int>
Int saturatingCast(float value) {
  static_assert(std::is_integral_v<Int>);
  if (std::isnan(value)) {
    return 0;
  }
  // Both limits are powers of two (or zero), so they are exact as floats.
  constexpr float kUpperBound = static_cast<float>(std::numeric_limits<Int>::max()) + 1.0f;
  constexpr float kLower = static_cast<float>(std::numeric_limits<Int>::min());
  if (value >= kUpperBound) {
    return std::numeric_limits<Int>::max();
  }
  if (value <= kLower) {
    return std::numeric_limits<Int>::min();
  }
  return static_cast<Int>(value);
}

// Round to nearest with halves away from zero, saturated.
template <class Int>
Int saturatingRound(float value) {
  return saturatingCast<Int>(std::round(value));
}

}  // namespace libtvo::sim::detail
