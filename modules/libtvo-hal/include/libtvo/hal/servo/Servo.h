#pragma once

#include <libtvo/hal/PortRegistry.h>

#include <cstdint>

namespace libtvo::hal::servo {

// A hobby servo on one output; positions are sent as whole numbers.
class Servo {
 public:
  static constexpr unsigned kHighestPort = 4;

  explicit Servo(int port);
  ~Servo();
  Servo(const Servo&) = delete;
  Servo& operator=(const Servo&) = delete;

  void setPosition(float position);
  float getPosition() const { return position_; }
  void enable() const;
  void disable() const;
  // The mock bundle moves at once: speed and easing are accepted and unused.
  void setSmoothPosition(float target, float speed, int easing);
  int getPort() const { return port_; }

  static void fullyDisableAll();

  // The value sent for a position: truncated toward zero, saturated to the int
  // range (NaN gives 0), of which the platform keeps the low 16 bits.
  static std::uint16_t commandValue(float position);

  static void registerServoPort(int port);
  static void unregisterServoPort(int port);

  static PortRegistry registry_;

 private:
  int port_;
  float position_ = 0.0f;
};

}  // namespace libtvo::hal::servo
