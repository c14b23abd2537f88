#pragma once
// The filter's random deviates. Their exact order of draws is part of its
// contract: a run is reproducible for a seed and a sequence of inputs, so these
// are written out rather than taken from the standard distributions, whose
// pairing order is left to each standard library.

#include <cmath>
#include <cstdint>
#include <random>

namespace libtvo::localization {

// A uniform value in [0, 1) from two consecutive outputs, the first as the low half.
inline double uniformCanonical(std::mt19937& rng) {
  const std::uint64_t low = rng();
  const std::uint64_t high = rng();
  const double value = static_cast<double>((high << 32) | low) * 0x1p-64;
  // 2^64 - 1 rounds up to 2^64 in double precision; keep the interval half-open.
  return value < 1.0 ? value : std::nextafter(1.0, 0.0);
}

// Normal deviates with mean 0 by the polar method, in pairs: the first of a pair
// comes from u, the second (kept as the spare) from v.
class PolarNormal {
 public:
  explicit PolarNormal(double sigma) : sigma_(sigma) {}

  double operator()(std::mt19937& rng) {
    if (hasSpare_) {
      hasSpare_ = false;
      return spare_ * sigma_;
    }
    double u = 0.0;
    double v = 0.0;
    double s = 0.0;
    do {
      u = 2.0 * uniformCanonical(rng) - 1.0;
      v = 2.0 * uniformCanonical(rng) - 1.0;
      s = u * u + v * v;
    } while (s > 1.0 || s == 0.0);
    const double factor = std::sqrt(-2.0 * std::log(s) / s);
    spare_ = v * factor;
    hasSpare_ = true;
    return u * factor * sigma_;
  }

 private:
  double sigma_;
  double spare_ = 0.0;
  bool hasSpare_ = false;
};

}  // namespace libtvo::localization
