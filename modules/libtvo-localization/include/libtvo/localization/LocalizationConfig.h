#pragma once

#include <cstdint>

namespace libtvo::localization {

// Settings of one localization service, copied into it at construction.
struct LocalizationConfig {
  std::int32_t tick_period_ms = 10;  // 10 ms = 100 Hz
  std::int32_t particle_count = 128;  // below 1 gives one particle
  double process_translation_noise_m = 0.002;
  double process_translation_noise_per_m = 0.02;
  double process_heading_noise_rad = 0.01;
  double process_heading_noise_per_rad = 0.05;
  double observation_injection_ratio = 0.35;
  double resample_effective_sample_ratio = 0.5;
  std::uint32_t rng_seed = 1592594996;  // 0x5EED1234
};

}  // namespace libtvo::localization
