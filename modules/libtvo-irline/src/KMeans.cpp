/*
 * Implements KMeans::fit as Lloyd's algorithm in one dimension. It starts from the smallest and
 * largest value and reassigns every value on each iteration.
 */
#include <libtvo/irline/KMeans.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace libtvo::kmeans {

std::pair<double, double> KMeans::fit(const std::vector<double>& values) const {
  if (values.empty()) {
    return {0.0, 0.0};
  }
  const auto [smallest, largest] = std::minmax_element(values.begin(), values.end());
  double low = *smallest;
  double high = *largest;

  // Values {100, 120, 800, 900} give centres 110 and 850 after the first iteration, unchanged
  // afterwards; zero iterations return the minimum and maximum.
  for (int iteration = 0; iteration < iterations_; ++iteration) {
    double lowSum = 0.0;
    double highSum = 0.0;
    std::size_t lowCount = 0;
    std::size_t highCount = 0;
    for (const double value : values) {
      if (std::abs(value - high) > std::abs(value - low)) {
        lowSum += value;
        ++lowCount;
      } else {
        highSum += value;
        ++highCount;
      }
    }
    // Both centres move from the assignment made with the previous ones; an
    // empty cluster keeps its centre.
    if (lowCount > 0) {
      low = lowSum / static_cast<double>(lowCount);
    }
    if (highCount > 0) {
      high = highSum / static_cast<double>(highCount);
    }
  }
  // Ordering the pair guarantees the smaller centre comes first.
  return {std::min(low, high), std::max(low, high)};
}

}  // namespace libtvo::kmeans
