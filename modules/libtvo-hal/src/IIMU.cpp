/*
 * Sets the turn axis for any IMU. setYawRateAxisMode turns a mode string into an axis index and a
 * sign. getYawRate picks that component from getAngularVelocity and applies the sign.
 * getYawRateAxisModeName maps the index back to a canonical name.
 */
#include <libtvo/hal/imu/IIMU.h>

#include <array>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <utility>

namespace libtvo::hal::imu {
namespace {

constexpr int kWorldZ = 0;
constexpr int kBodyX = 1;
constexpr int kBodyY = 2;
constexpr int kBodyZ = 3;

constexpr const char* kInvalidModePrefix = "Invalid turn axis mode '";
constexpr const char* kInvalidModeSuffix = "'. Expected one of: [-]world_z, [-]body_x, [-]body_y, [-]body_z";

std::optional<int> axisFromName(const std::string& name) {
  // The empty entry is why a lone "-" is accepted: it selects world_z with sign -1.
  static constexpr std::array<std::pair<const char*, int>, 10> kNames{{
      {"", kWorldZ},
      {"yaw", kWorldZ},
      {"heading", kWorldZ},
      {"world_z", kWorldZ},
      {"x", kBodyX},
      {"body_x", kBodyX},
      {"y", kBodyY},
      {"body_y", kBodyY},
      {"z", kBodyZ},
      {"body_z", kBodyZ},
  }};
  for (const auto& [text, axis] : kNames) {
    if (name == text) {
      return axis;
    }
  }
  return std::nullopt;
}

}  // namespace

float IIMU::getYawRate() {
  float rate[3] = {0.0f, 0.0f, 0.0f};
  getAngularVelocity(rate);
  // world_z and body_z both read rate[2], so only the mode name tells them apart.
  const float component = yawRateAxis == kBodyX ? rate[0] : yawRateAxis == kBodyY ? rate[1] : rate[2];
  return component * yawRateSign;
}

void IIMU::setYawRateAxisMode(const std::string& mode) {
  std::string name = mode;
  float sign = 1.0f;
  if (!name.empty() && name.front() == '-') {
    sign = -1.0f;
    name.erase(0, 1);
  }
  // Runs after the sign is stripped: "-Body Z" gives sign -1 and "body_z", while "--x" becomes
  // "_x" and is rejected.
  for (char& c : name) {
    c = (c == ' ' || c == '-') ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const auto axis = axisFromName(name);
  if (!axis) {
    throw std::invalid_argument(kInvalidModePrefix + mode + kInvalidModeSuffix);
  }
  yawRateAxis = *axis;
  yawRateSign = sign;
}

// The sign is left out, so "-body_x" reads back as "body_x".
std::string IIMU::getYawRateAxisModeName() const {
  switch (yawRateAxis) {
    case kBodyX:
      return "body_x";
    case kBodyY:
      return "body_y";
    case kBodyZ:
      return "body_z";
    default:
      return "world_z";
  }
}

}  // namespace libtvo::hal::imu
