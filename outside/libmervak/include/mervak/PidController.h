#pragma once

#include <libtvo/foundation/types.h>

namespace libtvo::foundation {

// PID on the error: the integral accumulates only outside the deadband and is
// clamped to +/-integral_max, the derivative passes a first-order low-pass, and
// the output is clamped to [output_min, output_max].
class PidController {
 public:
  explicit PidController(PidConfig config = {});

  double update(double error, double dt);
  void reset();
  void setGains(double kp, double ki, double kd);

  double getIntegral() const { return integral_; }
  double getDerivative() const { return derivative_; }

 private:
  PidConfig config_;
  double integral_ = 0.0;
  double derivative_ = 0.0;
  double previousError_ = 0.0;
  bool hasPrevious_ = false;
};

}  // namespace libtvo::foundation
