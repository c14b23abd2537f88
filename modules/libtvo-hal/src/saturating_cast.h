#pragma once
// Float-to-int conversion without undefined behaviour: truncates toward zero,
// clamps to the int range and maps NaN to 0.

#include <cmath>
#include <limits>

namespace libtvo::hal::detail {

inline int truncateToInt(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  constexpr double kMin = static_cast<double>(std::numeric_limits<int>::min());
  constexpr double kMax = static_cast<double>(std::numeric_limits<int>::max());
  if (value <= kMin) {
    return std::numeric_limits<int>::min();
  }
  if (value >= kMax) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(value);
}

// -value, with the most negative int mapped to the largest.
inline int negateSaturating(int value) {
  return value == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -value;
}

}  // namespace libtvo::hal::detail
