// Simulated line and distance sensors, evaluated at the true pose and current layer.
#include <libtvo/sim/SimWorld.h>
#include <libtvo/sim/collision.h>

#include "numeric.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace libtvo::sim {

namespace {

constexpr std::uint16_t kLineSeen = 1023;
constexpr std::uint16_t kLineNotSeen = 0;
constexpr float kLineSensorRangeCm = 100.0f;
constexpr float kAnalogMax = 1023.0f;

// Analog reading of the infrared distance sensor for a wall at distanceCm (rangeCm
// when none is in range): rises from 0 at contact to its peak at 3 cm, holds it to
// 10 cm, then falls along a quadratic to about 200 at 45 cm.
float distanceCurve(float distanceCm, float maxRangeCm) {
  if (distanceCm >= maxRangeCm) {
    return 275.0f;
  }
  if (distanceCm >= 45.0f) {
    return 188.0f;
  }
  if (distanceCm <= 3.0f) {
    return 242.5f * distanceCm;
  }
  if (distanceCm <= 10.0f) {
    return 727.5f;
  }
  const float u = distanceCm * 0.0444f - 1.2222f;
  return 180.9f * u * u - 279.3f * u + 307.75f;
}

}  // namespace

void SimWorld::attachLineSensor(std::uint8_t port, float forward_cm, float strafe_cm, std::string name) {
  sensors_[port] = SensorEntry{SensorEntry::Kind::LINE, SensorMount{std::move(name), forward_cm, strafe_cm, port, 0.0f},
                               0.0f, kLineSensorRangeCm};
}

void SimWorld::attachDistanceSensor(std::uint8_t port, float forward_cm, float strafe_cm, float mount_angle_rad,
                                    float max_range_cm, std::string name) {
  sensors_[port] = SensorEntry{SensorEntry::Kind::DISTANCE,
                               SensorMount{std::move(name), forward_cm, strafe_cm, port, 0.0f}, mount_angle_rad,
                               max_range_cm};
}

void SimWorld::detachSensor(std::uint8_t port) { sensors_.erase(port); }

std::optional<std::uint16_t> SimWorld::readAnalog(std::uint8_t port) const {
  const auto found = sensors_.find(port);
  if (found == sensors_.end()) {
    return std::nullopt;
  }
  const SensorEntry& entry = found->second;
  return entry.kind == SensorEntry::Kind::LINE ? sampleLineSensor(entry) : sampleDistanceSensor(entry);
}

Vec2 SimWorld::sensorWorldPosition(const SensorMount& mount) const {
  const float f = mount.forward_cm - robot_.rotation_center_forward_cm;
  const float s = mount.strafe_cm - robot_.rotation_center_strafe_cm;
  const float c = std::cos(pose_.theta);
  const float sn = std::sin(pose_.theta);
  return {pose_.x + f * c - s * sn, pose_.y + f * sn + s * c};
}

bool SimWorld::isSensorOnBlackLine(const SensorMount& mount) const {
  const Vec2 position = sensorWorldPosition(mount);
  // A negative layer converts to an index beyond the layers: the flat list.
  return map_.isOnLine(position.x, position.y, static_cast<std::size_t>(currentLayer_));
}

std::uint16_t SimWorld::sampleLineSensor(const SensorEntry& entry) const {
  return isSensorOnBlackLine(entry.mount) ? kLineSeen : kLineNotSeen;
}

std::uint16_t SimWorld::sampleDistanceSensor(const SensorEntry& entry) const {
  const Vec2 origin = sensorWorldPosition(entry.mount);
  rebuildCollisionWalls();
  const float distance = collision::raycastDistanceCm(origin.x, origin.y, pose_.theta + entry.mount_angle_rad,
                                                      entry.max_range_cm, collisionWalls_);
  const float value = distanceCurve(distance, entry.max_range_cm);
  return detail::saturatingCast<std::uint16_t>(std::clamp(value, 0.0f, kAnalogMax));
}

}  // namespace libtvo::sim
