#include <libtvo/drive/VelocityController.h>

#include <algorithm>
#include <cmath>

namespace libtvo::drive {

VelocityController::VelocityController(foundation::PidGains gains, foundation::Feedforward ff)
    : gains_(gains), ff_(ff) {}

double VelocityController::compute(double w_ref, double a_ref, double w_meas, double dt, double u_max,
                                   bool* saturated) {
  // A non-positive or NaN step gives no derivative sample, but the measurement is
  // still taken so that the next real step differentiates against it.
  const double dRaw = dt > 0.0 ? (w_meas - prevMeasurement_) / dt : 0.0;
  prevMeasurement_ = w_meas;
  derivFiltered_ += derivAlpha_ * (dRaw - derivFiltered_);

  // The static-friction term follows the sign of the reference; a NaN reference
  // counts as moving.
  const double staticTerm = w_ref != 0.0 ? std::copysign(ff_.kS, w_ref) : 0.0;
  const double feedforward = ff_.kV * w_ref + staticTerm + ff_.kA * a_ref;

  const double error = w_ref - w_meas;
  // Uses the integral of the previous steps; this step integrates below.
  const double u = gains_.kp * error + gains_.ki * integral_ + feedforward - gains_.kd * derivFiltered_;

  const double limit = std::abs(u_max);
  const double uSat = u < -limit ? -limit : std::min(limit, u);
  if (saturated != nullptr) {
    *saturated = uSat != u;  // a NaN output counts as saturated
  }

  // Integrate while unsaturated, or while the error pulls the output back inside the
  // limit; the back-calculation term bleeds off the excess.
  if (dt > 0.0 && gains_.ki > 0.0) {
    const double diff = uSat - u;
    if (diff == 0.0 || error * diff > 0.0) {
      integral_ += (error + antiWindupGain_ * diff) * dt;
    }
  }
  return uSat;
}

void VelocityController::reset() {
  integral_ = 0.0;
  prevMeasurement_ = 0.0;
  derivFiltered_ = 0.0;
}

}  // namespace libtvo::drive
