// The simulation step: motor response, forward kinematics, odometry, walls, ramps.
#include <libtvo/sim/SimWorld.h>
#include <libtvo/sim/angle.h>
#include <libtvo/sim/collision.h>

#include <algorithm>
#include <cmath>

namespace libtvo::sim {

namespace {

constexpr float kMinTimeConstantSec = 1e-4f;
constexpr float kMinDt = 1e-6f;
constexpr float kStillOmega = 1e-4f;  // rad/s below which a wheel counts as standing
constexpr float kFrictionSlack = 1e-6f;
constexpr float kMinTrackM = 1e-4f;
constexpr float kMetresToCm = 100.0f;
constexpr float kParallelDenominator = 1e-9f;

float sign(float v) { return v < 0.0f ? -1.0f : 1.0f; }

// Whether the step from -> to crosses the edge (ends included).
bool crosses(const Pose2D& from, const Pose2D& to, const libtvo::map::TransitionEdge& edge) {
  const float mx = to.x - from.x;
  const float my = to.y - from.y;
  const float ex = edge.endX - edge.startX;
  const float ey = edge.endY - edge.startY;
  const float wx = edge.startX - from.x;
  const float wy = edge.startY - from.y;
  const float denom = mx * ey - my * ex;
  if (std::abs(denom) < kParallelDenominator) {
    return false;
  }
  const float t = (wx * ey - wy * ex) / denom;
  const float u = (wx * my - wy * mx) / denom;
  return t >= 0.0f && t <= 1.0f && u >= 0.0f && u <= 1.0f;
}

// Which side of the line through the edge a point lies on: positive left, negative
// right, 0 on the line.
float sideOf(const libtvo::map::TransitionEdge& edge, float x, float y) {
  return (edge.endX - edge.startX) * (y - edge.startY) - (edge.endY - edge.startY) * (x - edge.startX);
}

// Whether a step ending at `to` goes onto the ramp across `edge`, that is toward the
// ramp's other edge (or ends on the edge). A ramp has an edge at each end; without
// this a robot that drives up onto the platform would be switched back when it
// leaves the ramp across the top edge, and one that drives down would be switched
// up again at the bottom edge. Edges on one line leave no side to tell, and count.
bool entersRamp(const Pose2D& to, const libtvo::map::TransitionEdge& edge,
                const libtvo::map::TransitionEdge& otherEdge) {
  const float endSide = sideOf(edge, to.x, to.y);
  const float rampSide =
      sideOf(edge, (otherEdge.startX + otherEdge.endX) / 2.0f, (otherEdge.startY + otherEdge.endY) / 2.0f);
  return !((endSide > 0.0f && rampSide < 0.0f) || (endSide < 0.0f && rampSide > 0.0f));
}

}  // namespace

void SimWorld::tick(float dt) {
  // A dt that is not finite would put NaN into every pose and speed.
  if (!(dt > 0.0f) || !std::isfinite(dt)) {
    return;
  }
  stepWheels(dt);
  const auto [vx, vy, wz] = bodyVelocity();
  yawRate_ = wz;

  const float vxo = drift_[0] * vx;
  const float vyo = drift_[1] * vy;
  const float wzo = drift_[2] * wz;
  const float co = std::cos(odometryPose_.theta);
  const float so = std::sin(odometryPose_.theta);
  odometryPose_.x += dt * kMetresToCm * (vxo * co - vyo * so);
  odometryPose_.y += dt * kMetresToCm * (vxo * so + vyo * co);
  odometryPose_.theta = wrapAngle(odometryPose_.theta + wzo * dt);

  const Pose2D before = pose_;
  const float c = std::cos(before.theta);
  const float s = std::sin(before.theta);
  const Pose2D target{before.x + kMetresToCm * vx * dt * c - kMetresToCm * vy * dt * s,
                      before.y + kMetresToCm * vx * dt * s + kMetresToCm * vy * dt * c,
                      wrapAngle(before.theta + wz * dt)};

  rebuildCollisionWalls();
  if (collisionWalls_.empty()) {
    pose_ = target;
  } else if (const auto end = collision::simulateSegmentEnd(before, target, robot_, collisionWalls_)) {
    pose_ = *end;
  }
  applyLayerTransitions(before, pose_);
  trace_.push_back(pose_);
}

void SimWorld::stepWheels(float dt) {
  const float tau = std::max(motors_.motor_time_constant_sec, kMinTimeConstantSec);
  const float k = (1.0f - std::exp(-dt / tau)) / std::max(dt, kMinDt);
  const float coulomb = motors_.coulomb_friction_rad_s2;
  const float drag = motors_.viscous_drag_coeff;
  for (std::size_t wheel = 0; wheel < activeWheelCount(); ++wheel) {
    const float omega = wheelOmega_[wheel];
    const float target = targetOmega(wheel);
    const float a = (target - omega) * k;
    float frictionSign = 0.0f;
    if (std::abs(omega) > kStillOmega) {
      frictionSign = sign(omega);
    } else if (std::abs(target) > kStillOmega) {
      frictionSign = sign(target);
    }
    float next = 0.0f;
    const bool heldByStaticFriction =
        std::abs(omega) <= kStillOmega && std::abs(frictionSign * coulomb) + kFrictionSlack >= std::abs(a);
    if (!heldByStaticFriction) {
      next = omega + dt * (a - drag * omega - frictionSign * coulomb);
      // A coasting wheel stops at zero instead of reversing.
      if (std::abs(target) <= kStillOmega && omega * next < 0.0f) {
        next = 0.0f;
      }
    }
    wheelOmega_[wheel] = next;
    wheelAngle_[wheel] += next * dt;
  }
}

std::array<float, 3> SimWorld::bodyVelocity() const {
  const float r = robot_.wheel_radius_m;
  const auto& w = wheelOmega_;
  if (motors_.kind == DrivetrainKind::MECANUM) {
    const float track = std::max(robot_.track_width_m, kMinTrackM);
    const float base = std::max(robot_.wheelbase_m, kMinTrackM);
    const float vx = (w[0] + w[1] + w[2] + w[3]) * r / 4.0f;
    const float vy = (w[0] - w[1] - w[2] + w[3]) * r / 4.0f;
    const float wz = r * (w[1] + w[3] - w[0] - w[2]) / (4.0f * (track + base) / 2.0f);
    return {vx, vy, wz};
  }
  const float vx = (w[0] + w[1]) * (r / 2.0f);
  const float wz = (r / std::max(robot_.track_width_m, kMinTrackM)) * (w[1] - w[0]);
  return {vx, 0.0f, wz};
}

void SimWorld::rebuildCollisionWalls() const {
  // A negative layer converts to an index beyond the layers: the flat list.
  collision::buildCollisionWallsFromSegments(map_.layerSegments(static_cast<std::size_t>(currentLayer_)),
                                             map_.tableWidthCm(), map_.tableHeightCm(), collisionWalls_);
}

void SimWorld::applyLayerTransitions(const Pose2D& from, const Pose2D& to) {
  for (const auto& transition : map_.transitions()) {
    const int a = map_.layerIndex(transition.fromLayer);
    const int b = map_.layerIndex(transition.toLayer);
    const libtvo::map::TransitionEdge* edge = nullptr;
    const libtvo::map::TransitionEdge* otherEdge = nullptr;
    int targetLayer = -1;
    if (currentLayer_ == a) {
      edge = &transition.from;
      otherEdge = &transition.to;
      targetLayer = b;
    } else if (currentLayer_ == b && transition.bidirectional) {
      edge = &transition.to;
      otherEdge = &transition.from;
      targetLayer = a;
    } else {
      continue;
    }
    if (targetLayer < 0 || !crosses(from, to, *edge) || !entersRamp(to, *edge, *otherEdge)) {
      continue;
    }
    currentLayer_ = targetLayer;
    return;
  }
}

}  // namespace libtvo::sim
