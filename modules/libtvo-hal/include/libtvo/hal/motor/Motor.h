#pragma once

#include <libtvo/hal/PortRegistry.h>
#include <libtvo/hal/motor/IMotor.h>

#include <chrono>

namespace libtvo::hal::motor {

inline constexpr const char* kSpeedOutOfRangeMessage = "speed -100 - 100";

// The mock bundle's motor: every command goes to the process-wide mock
// platform. Ports 0 to 4 are accepted; the platform has slots for 0 to 3, so
// port 4 is silent. Destroying a motor brakes it and releases its port.
class Motor : public IMotor {
 public:
  static constexpr unsigned kHighestPort = 4;

  // Validates the calibration first (std::invalid_argument), then the port
  // (std::out_of_range).
  Motor(int port, bool inverted, const foundation::MotorCalibration& calibration);
  ~Motor() override;

  void setSpeed(int percent) override;
  void setVelocity(int velocity) override;
  void moveToPosition(int velocity, int goal_position) override;
  void moveRelative(int velocity, int delta_position) override;
  int getPosition() const override;
  int getBemf() const override;
  bool isDone() const override;
  void brake() override;
  void off() override;
  void resetPositionCounter() override;
  const foundation::MotorCalibration& getCalibration() const override;
  void setCalibration(const foundation::MotorCalibration& calibration) override;
  int getPort() const override;
  bool isInverted() const override;

  virtual void setFirmwarePidGains(float kp, float ki, float kd);
  virtual void getLastFirmwarePidGains(float& kp, float& ki, float& kd) const;

  // Makes getBemf follow a first-order step towards `steady_state` with time
  // constant `tau` seconds (floored at 1e-6), restarted by every setVelocity.
  void setSimulatedBemfResponse(int steady_state, double tau);
  void clearSimulatedBemfResponse();

  static void disableAll();
  static void enableAll();
  static void registerMotorPort(int port);
  static void unregisterMotorPort(int port);

  // Throws std::invalid_argument naming the first check that fails.
  static void validateCalibration(const foundation::MotorCalibration& calibration);

  static PortRegistry registry_;

 private:
  int port_;
  bool inverted_;
  foundation::MotorCalibration calibration_;
  bool simulatedBemfActive_ = false;
  int simulatedSteadyState_ = 0;
  double simulatedTau_ = 0.1;
  std::chrono::steady_clock::time_point simulatedStart_{};
  float firmwareKp_ = 0.0f;
  float firmwareKi_ = 0.0f;
  float firmwareKd_ = 0.0f;
};

}  // namespace libtvo::hal::motor
