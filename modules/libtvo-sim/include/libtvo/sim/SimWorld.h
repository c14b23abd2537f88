#pragma once
// A two-dimensional kinematic simulation of one wheeled robot on a table map.
//
// The world has no lock: whoever shares one between threads serialises every access
// (the mock platform does so with its simulator lock). Even the const reads may
// advance the noise generator or reuse scratch buffers.

#include <libtvo/map/WorldMap.h>
#include <libtvo/sim/SimTypes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace libtvo::sim {

class SimWorld {
 public:
  struct SensorEntry {
    enum class Kind : std::uint8_t {
      LINE = 0,
      DISTANCE = 1,
    };
    Kind kind = Kind::LINE;
    SensorMount mount;
    float mount_angle_rad = 0.0f;  // direction of a distance sensor's ray relative to the heading
    float max_range_cm = 100.0f;
  };

  SimWorld();

  // Copies both in and stops every wheel (targets, speeds, angles and yaw rate 0).
  void configure(const RobotConfig& robot, const SimMotorMap& motors);
  void setMap(libtvo::map::WorldMap map);
  const libtvo::map::WorldMap& map() const { return map_; }

  // Places the robot (true and odometry pose), picks the "ground" layer of the map
  // present now and restarts the trace with this pose.
  void setPose(const Pose2D& pose);
  Pose2D pose() const { return pose_; }
  Pose2D odometryPose() const { return odometryPose_; }
  int currentLayer() const { return currentLayer_; }
  void setCurrentLayer(int idx) { currentLayer_ = idx; }
  float yawRateRadS() const { return yawRate_; }
  float wheelOmegaLeft() const { return wheelOmega_[0]; }
  float wheelOmegaRight() const { return wheelOmega_[1]; }
  const std::vector<Pose2D>& trace() const { return trace_; }
  void clearTrace() { trace_.clear(); }
  void setOdometryDrift(float vxBias, float vyBias, float yawBias);

  // Motor commands, kept per port 0..3; other ports are ignored.
  void setMotorCommand(std::uint8_t port, int signedPercent);
  void setMotorVelocityCommand(std::uint8_t port, int velocity);  // back-EMF units
  // Reads of the wheel a port drives (0 for a port that drives none), saturated to
  // the int range.
  int motorBemf(std::uint8_t port) const;
  int motorPositionTicks(std::uint8_t port) const;

  // Advances the world by dt seconds; a dt that is not a positive finite number
  // changes nothing.
  void tick(float dt);

  void attachLineSensor(std::uint8_t port, float forward_cm, float strafe_cm, std::string name);
  void attachDistanceSensor(std::uint8_t port, float forward_cm, float strafe_cm, float mount_angle_rad,
                            float max_range_cm, std::string name);
  void detachSensor(std::uint8_t port);
  std::optional<std::uint16_t> readAnalog(std::uint8_t port) const;
  Vec2 sensorWorldPosition(const SensorMount& mount) const;
  bool isSensorOnBlackLine(const SensorMount& mount) const;
  std::uint16_t sampleLineSensor(const SensorEntry& entry) const;
  std::uint16_t sampleDistanceSensor(const SensorEntry& entry) const;

  int portToWheelIndex(std::uint8_t port) const;
  std::size_t activeWheelCount() const;
  std::uint8_t wheelPort(std::size_t wheel) const;
  bool wheelInverted(std::size_t wheel) const;
  float targetOmega(std::size_t wheel) const;
  // Switches the current layer when the step from -> to crosses a ramp edge onto
  // the ramp (toward its other edge).
  void applyLayerTransitions(const Pose2D& from, const Pose2D& to);

 private:
  static constexpr std::size_t kPortCount = 4;
  static constexpr std::size_t kMaxWheels = 4;

  void stepWheels(float dt);
  // Body velocity (vx forward, vy left in m/s; wz rad/s) from the wheel speeds.
  std::array<float, 3> bodyVelocity() const;
  void rebuildCollisionWalls() const;

  RobotConfig robot_;
  SimMotorMap motors_;
  libtvo::map::WorldMap map_;
  int currentLayer_ = 0;
  Pose2D pose_;
  Pose2D odometryPose_;
  std::array<float, 3> drift_{1.0f, 1.0f, 1.0f};  // vx, vy, yaw
  std::array<float, kPortCount> targetSpeed_{};
  std::array<float, kMaxWheels> wheelOmega_{};
  std::array<float, kMaxWheels> wheelAngle_{};
  float yawRate_ = 0.0f;
  std::vector<Pose2D> trace_;
  std::unordered_map<std::uint8_t, SensorEntry> sensors_;
  mutable std::mt19937 rng_{42};
  mutable std::normal_distribution<float> noise_{0.0f, 1.0f};
  // Wall list of the current layer, rebuilt in place for every step and distance
  // read; kept between calls only so that its storage is reused.
  mutable std::vector<libtvo::map::MapSegment> collisionWalls_;
};

}  // namespace libtvo::sim
