#include <libtvo/drive/VelocityController.h>

#include "control_period.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace libtvo::drive {
namespace {

bool allFinite(std::initializer_list<double> values) {
  return std::ranges::all_of(values, [](double value) { return std::isfinite(value); });
}

}  // namespace

VelocityController::VelocityController(foundation::PidGains gains, foundation::Feedforward ff)
    : gains_(gains), ff_(ff) {}

double VelocityController::compute(double w_ref, double a_ref, double w_meas, double dt, double u_max,
                                   bool* saturated) {
  // Only a usable period gives a derivative sample or integrates: an infinite one
  // would put an infinity into the integral for good, a tiny one an absurd derivative
  // that takes thousands of steps to decay.
  const bool timedStep = detail::isControlPeriod(dt);
  // A step without a usable sample (no time, a measurement that is not finite, or a
  // difference that overflows) counts as a zero sample, so no single bad value stays
  // in the filter. The last finite measurement stays the reference for the next step.
  double dRaw = timedStep ? (w_meas - prevMeasurement_) / dt : 0.0;
  if (!std::isfinite(dRaw)) {
    dRaw = 0.0;
  }
  if (std::isfinite(w_meas)) {
    prevMeasurement_ = w_meas;
  }
  derivFiltered_ += derivAlpha_ * (dRaw - derivFiltered_);

  // The static-friction term follows the sign of the reference; a NaN reference
  // counts as moving.
  const double staticTerm = w_ref != 0.0 ? std::copysign(ff_.kS, w_ref) : 0.0;
  const double feedforward = ff_.kV * w_ref + staticTerm + ff_.kA * a_ref;

  const double error = w_ref - w_meas;
  // Uses the integral of the previous steps; this step integrates below.
  const double u = gains_.kp * error + gains_.ki * integral_ + feedforward - gains_.kd * derivFiltered_;

  // A NaN output commands nothing (the motor adapter sends 0 for it) rather than being
  // clamped to full output. So does an infinite output that comes from a reference,
  // measurement or gain that is not finite: the clamp may be infinite, as in the drive.
  // Only finite inputs that overflow keep the clamp's answer.
  const bool finiteInputs =
      allFinite({w_ref, a_ref, w_meas, gains_.kp, gains_.ki, gains_.kd, ff_.kS, ff_.kV, ff_.kA});
  const double limit = std::abs(u_max);
  double uSat = std::numeric_limits<double>::quiet_NaN();
  if (std::isfinite(u) || (finiteInputs && !std::isnan(u))) {
    uSat = u < -limit ? -limit : std::min(limit, u);
  }
  if (saturated != nullptr) {
    *saturated = uSat != u;  // a NaN output counts as saturated
  }

  // Integrate while unsaturated, or while the error pulls the output back inside the
  // limit; the back-calculation term bleeds off the excess. A NaN output gives a NaN
  // difference, so a step that commands nothing integrates nothing.
  if (timedStep && gains_.ki > 0.0 && std::isfinite(error)) {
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
