#pragma once

#include <libtvo/foundation/types.h>

namespace libtvo::drive {

// Per-axis velocity controller: PID on the velocity error with the derivative taken
// on the filtered measurement (no kick on reference steps), feedforward, an output
// clamp, and conditional integration with back-calculation against windup.
class VelocityController {
 public:
  VelocityController(foundation::PidGains gains, foundation::Feedforward ff);

  // Integral and derivative state survive a change of gains or feedforward.
  void setGains(const foundation::PidGains& gains) { gains_ = gains; }
  void setFF(const foundation::Feedforward& ff) { ff_ = ff; }

  const foundation::PidGains& gains() const { return gains_; }
  const foundation::Feedforward& ff() const { return ff_; }
  // Writable views for callers that tune the gains in place.
  foundation::PidGains& gains() { return gains_; }
  foundation::Feedforward& ff() { return ff_; }

  // One control step; returns the clamped output, or NaN (command nothing) when the
  // output is NaN or is infinite because an input or gain is not finite. saturated may
  // be null.
  double compute(double w_ref, double a_ref, double w_meas, double dt, double u_max, bool* saturated);

  void reset();

 private:
  foundation::PidGains gains_;
  foundation::Feedforward ff_;
  double integral_ = 0.0;
  double prevMeasurement_ = 0.0;
  double derivFiltered_ = 0.0;
  // Fixed at construction; nothing changes them.
  double derivAlpha_ = 0.3;
  double antiWindupGain_ = 0.4;
};

}  // namespace libtvo::drive
