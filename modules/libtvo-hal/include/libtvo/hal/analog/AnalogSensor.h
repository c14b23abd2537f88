/*
 * An analog input on ports 0 to 5: building one range-checks and claims its port in the class-wide
 * registry, and destroying it releases the port.
 */
#pragma once

#include <libtvo/hal/PortRegistry.h>

namespace libtvo::hal::analog {

// One analog input (0 to 1023) read through the platform.
class AnalogSensor {
 public:
  static constexpr unsigned kHighestPort = 5;

  explicit AnalogSensor(int port);
  virtual ~AnalogSensor();
  AnalogSensor(const AnalogSensor&) = delete;
  AnalogSensor& operator=(const AnalogSensor&) = delete;

  virtual int read() const;
  int getPort() const { return port_; }

  static void registerAnalogPort(int port);
  static void unregisterAnalogPort(int port);

  // Shared by every analog sensor; a port claimed twice is only warned about, not refused.
  static PortRegistry registry_;

 private:
  int port_;
};

}  // namespace libtvo::hal::analog
