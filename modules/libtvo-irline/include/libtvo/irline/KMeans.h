#pragma once

#include <utility>
#include <vector>

namespace libtvo::kmeans {

// Two-means clustering of scalar values, as the line sensors use it to split
// their samples into a light and a dark group. It runs exactly the configured
// number of iterations (no early stop), so a result depends only on the input.
class KMeans {
 public:
  explicit KMeans(int iterations) : iterations_(iterations) {}

  // The two cluster centres, smaller first; (0, 0) for no values. A value as far
  // from both centres joins the high cluster.
  std::pair<double, double> fit(const std::vector<double>& values) const;

 private:
  int iterations_;
};

}  // namespace libtvo::kmeans
