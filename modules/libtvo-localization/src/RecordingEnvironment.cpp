/*
 * Decides from environment variables whether localization is recorded and, if so, builds the
 * recorder configuration. recorderConfigFromEnvironment reads the switch first, then the path, and
 * reads the rate only once both pass; the remaining fields come from the caller's description or
 * from fixed values.
 */
#include <libtvo/localization/RecordingEnvironment.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace libtvo::localization {

namespace {

constexpr const char* kMissingPathNotice =
    "[localization::Recorder] LIBTVO_RECORD_LOCALIZATION is set but LIBTVO_RECORDING_PATH is empty — disabled.\n";
constexpr double kDefaultRecordHz = 20.0;

// An unset variable reads as an empty view, so unset and empty are treated alike.
std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

// Only these spellings switch recording off; any other non-empty text asks for it.
bool asksForRecording(std::string_view value) {
  return !value.empty() && value != "0" && value != "false" && value != "FALSE";
}

// Leading blanks are skipped and trailing text ignored ("15hz" is 15); no number
// or one out of range keeps the default.
double recordingRate(std::string_view text) {
  if (text.empty()) {
    return kDefaultRecordHz;
  }
  // strtod needs a null-terminated string, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  // Cleared first so that an ERANGE left by an earlier call is not taken for an overflow here.
  errno = 0;
  const double rate = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || errno == ERANGE) {
    return kDefaultRecordHz;
  }
  return rate;
}

}  // namespace

std::optional<RecorderConfig> recorderConfigFromEnvironment(const RecordingDescription& description) {
  if (!asksForRecording(variable(kRecordLocalizationVariable))) {
    return std::nullopt;
  }
  const std::string_view path = variable(kRecordingPathVariable);
  if (path.empty()) {
    std::cerr << kMissingPathNotice << std::flush;
    return std::nullopt;
  }
  RecorderConfig config;
  config.path = std::string(path);
  config.record_hz = recordingRate(variable(kRecordingHzVariable));
  config.tick_hz = description.tick_hz;
  config.particle_count_hint = description.particle_count_hint;
  config.robot_json = description.robot_json;
  config.sensors_json = description.sensors_json;
  config.table_map_json = description.table_map_json;
  config.notes.clear();
  // The queue and flush limits are fixed here and not read from the environment.
  config.max_queued_frames = 1024;
  config.flush_every_frames = 32;
  return config;
}

}  // namespace libtvo::localization
