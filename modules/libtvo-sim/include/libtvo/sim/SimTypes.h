#pragma once
// Value records of the robot simulator. Table positions are centimetres (origin
// bottom-left, +X right, +Y up), headings radians counter-clockwise from +X, wheel
// speeds rad/s; the drivetrain dimensions of RobotConfig are metres. All floats are
// single precision and nothing here checks its values.

#include <cstdint>
#include <string>
#include <vector>

namespace libtvo::sim {

inline constexpr float kDefaultTicksToRad = 0.004363323129985824f;  // 2*pi / 1440

struct Pose2D {
  float x = 0.0f;      // cm
  float y = 0.0f;      // cm
  float theta = 0.0f;  // rad
};

struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;
};

// Where a sensor sits on the robot, relative to the robot's geometric centre.
struct SensorMount {
  std::string name;
  float forward_cm = 0.0f;
  float strafe_cm = 0.0f;  // positive = robot's left
  std::uint8_t analog_port = 0;
  float clearance_cm = 0.0f;
};

struct RobotConfig {
  float width_cm = 18.0f;
  float length_cm = 18.0f;
  // The simulated pose is the pose of the rotation centre; these place it relative
  // to the geometric centre of the footprint.
  float rotation_center_forward_cm = 0.0f;
  float rotation_center_strafe_cm = 0.0f;
  std::string drive_type = "differential";  // carried for the caller; the motor map selects the drivetrain
  float wheel_radius_m = 0.03f;
  float track_width_m = 0.15f;
  float wheelbase_m = 0.15f;
  std::vector<SensorMount> line_sensors;      // carried; sensors are attached on the world
  std::vector<SensorMount> distance_sensors;  // carried, as above
};

enum class DrivetrainKind : std::uint8_t {
  DIFFERENTIAL = 0,
  MECANUM = 1,
};

// Which motor port drives which wheel, and how the motors respond.
struct SimMotorMap {
  DrivetrainKind kind = DrivetrainKind::DIFFERENTIAL;
  std::uint8_t left_port = 0;
  std::uint8_t right_port = 1;
  bool left_inverted = false;
  bool right_inverted = false;
  std::uint8_t fl_port = 0;
  std::uint8_t fr_port = 1;
  std::uint8_t bl_port = 2;
  std::uint8_t br_port = 3;
  bool fl_inverted = false;
  bool fr_inverted = false;
  bool bl_inverted = false;
  bool br_inverted = false;
  float max_wheel_velocity_rad_s = 30.0f;  // wheel speed at 100 percent
  float motor_time_constant_sec = 0.1f;
  float ticks_to_rad = kDefaultTicksToRad;
  float bemf_sample_rate_hz = 200.0f;  // a back-EMF unit is encoder ticks per 1/200 s
  float viscous_drag_coeff = 0.0f;       // 1/s
  float coulomb_friction_rad_s2 = 0.0f;  // rad/s^2
  float bemf_noise_stddev = 0.0f;        // back-EMF units
};

// Printed form of a pose: "Pose2D(x=10.000000, y=-2.500000, theta=0.785398)".
std::string toString(const Pose2D& pose);

}  // namespace libtvo::sim
