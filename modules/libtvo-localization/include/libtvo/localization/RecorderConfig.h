#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace libtvo::localization {

// Settings of one JSON-lines recording of a localization service.
struct RecorderConfig {
  std::string path;
  double record_hz = 20.0;   // wanted recording rate
  double tick_hz = 100.0;    // rate at which the service offers frames
  std::int32_t particle_count_hint = 128;  // only written to the header
  std::string robot_json = "null";
  std::string sensors_json = "[]";
  std::string table_map_json = "null";
  std::string notes;
  std::size_t max_queued_frames = 1024;  // 0 means 1024
  std::size_t flush_every_frames = 32;   // 0 means 32
};

}  // namespace libtvo::localization
