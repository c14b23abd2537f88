/*
 * Builds the printed forms of the foundation records by streaming each field into an ostringstream
 * as Name(field=value, ...); the Python bindings return these from __repr__ and __str__.
 */
#include <libtvo/foundation/types.h>

#include <sstream>

namespace libtvo::foundation {

std::string toString(const PidGains& v) {
  std::ostringstream out;
  out << "PidGains(kp=" << v.kp << ", ki=" << v.ki << ", kd=" << v.kd << ")";
  return out.str();
}

std::string toString(const Feedforward& v) {
  std::ostringstream out;
  out << "Feedforward(kS=" << v.kS << ", kV=" << v.kV << ", kA=" << v.kA << ")";
  return out.str();
}

// pid is printed last; the default record prints as MotorCalibration(ticks_to_rad=0.00436332,
// vel_lpf_alpha=0.5, bemf_offset=0, static_friction_pct=0, pid=None).
std::string toString(const MotorCalibration& v) {
  std::ostringstream out;
  out << "MotorCalibration(ticks_to_rad=" << v.ticks_to_rad << ", vel_lpf_alpha=" << v.vel_lpf_alpha
      << ", bemf_offset=" << v.bemf_offset << ", static_friction_pct=" << v.static_friction_pct
      << ", pid=" << (v.pid ? toString(*v.pid) : std::string("None")) << ")";
  return out.str();
}

std::string toString(const PidConfig& v) {
  std::ostringstream out;
  out << "PidConfig(kp=" << v.kp << ", ki=" << v.ki << ", kd=" << v.kd << ", integral_max=" << v.integral_max
      << ", integral_deadband=" << v.integral_deadband << ", derivative_lpf_alpha=" << v.derivative_lpf_alpha
      << ", output_min=" << v.output_min << ", output_max=" << v.output_max << ")";
  return out.str();
}

std::string toString(const ChassisVelocity& v) {
  std::ostringstream out;
  out << "ChassisVelocity(vx=" << v.vx << ", vy=" << v.vy << ", wz=" << v.wz << ")";
  return out.str();
}

std::string toString(const VelocityCommandGain& v) {
  std::ostringstream out;
  out << "VelocityCommandGain(vx=" << v.vx << ", vy=" << v.vy << ", wz=" << v.wz << ")";
  return out.str();
}

// The Eigen vector is printed component by component inside brackets, e.g. the default pose gives
// Pose(position=[0, 0, 0], heading=0).
std::string toString(const Pose& v) {
  std::ostringstream out;
  out << "Pose(position=[" << v.position.x() << ", " << v.position.y() << ", " << v.position.z()
      << "], heading=" << v.heading << ")";
  return out.str();
}

}  // namespace libtvo::foundation
