#include <mervak/PidController.h>

#include <algorithm>
#include <cmath>

namespace libtvo::foundation {
namespace {

// Unlike std::clamp this stays defined when a misconfigured lower bound exceeds
// the upper one (the lower bound wins).
double bound(double value, double low, double high) { return std::max(std::min(value, high), low); }

}  // namespace

PidController::PidController(PidConfig config) : config_(config) {}

double PidController::update(double error, double dt) {
  // A sample without a usable period or with an error that is not finite adds no
  // state, so one bad value does not poison the steps after it.
  const bool validStep = std::isfinite(dt) && dt > 0.0 && std::isfinite(error);
  if (validStep) {
    if (std::abs(error) > config_.integral_deadband) {
      integral_ = bound(integral_ + error * dt, -config_.integral_max, config_.integral_max);
    }
    if (hasPrevious_) {
      // A tiny period can overflow the difference quotient, and a finite but huge
      // sample can still overflow the filter step (inf, then inf - inf = NaN on
      // the next step). Either way the sample is left out and the filter keeps
      // its previous value, so one absurd step leaves no NaN behind.
      const double raw = (error - previousError_) / dt;
      const double filtered = derivative_ + config_.derivative_lpf_alpha * (raw - derivative_);
      if (std::isfinite(filtered)) {
        derivative_ = filtered;
      }
    }
    previousError_ = error;
    hasPrevious_ = true;
  }
  const double output = config_.kp * error + config_.ki * integral_ + config_.kd * derivative_;
  return bound(output, config_.output_min, config_.output_max);
}

void PidController::reset() {
  integral_ = 0.0;
  derivative_ = 0.0;
  previousError_ = 0.0;
  hasPrevious_ = false;
}

void PidController::setGains(double kp, double ki, double kd) {
  config_.kp = kp;
  config_.ki = ki;
  config_.kd = kd;
}

}  // namespace libtvo::foundation
