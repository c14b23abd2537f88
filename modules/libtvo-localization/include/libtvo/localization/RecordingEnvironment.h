#pragma once

#include <libtvo/localization/RecorderConfig.h>

#include <cstdint>
#include <optional>
#include <string>

namespace libtvo::localization {

inline constexpr const char* kRecordLocalizationVariable = "LIBTVO_RECORD_LOCALIZATION";
inline constexpr const char* kRecordingPathVariable = "LIBTVO_RECORDING_PATH";
inline constexpr const char* kRecordingHzVariable = "LIBTVO_RECORDING_HZ";

// What a service describes about itself in an automatically started recording.
struct RecordingDescription {
  std::string robot_json = "null";
  std::string sensors_json = "[]";
  std::string table_map_json = "null";
  std::int32_t particle_count_hint = 128;
  double tick_hz = 100.0;
};

// The recording that the LIBTVO_ environment variables ask for, or nothing. A
// request without a path is refused with a notice on standard error. The
// environment is read here, on the calling thread: a caller that shares the
// environment with an interpreter calls this while holding its lock.
std::optional<RecorderConfig> recorderConfigFromEnvironment(const RecordingDescription& description);

}  // namespace libtvo::localization
