/*
 * A digital input on ports 0 to 15: building one range-checks and claims its port in the
 * class-wide registry, and destroying it releases the port.
 */
#pragma once

#include <libtvo/hal/PortRegistry.h>

namespace libtvo::hal::digital {

// One digital input read through the platform.
class DigitalSensor {
 public:
  static constexpr unsigned kHighestPort = 15;

  explicit DigitalSensor(int port);
  virtual ~DigitalSensor();
  DigitalSensor(const DigitalSensor&) = delete;
  DigitalSensor& operator=(const DigitalSensor&) = delete;

  // Virtual so that ButtonGroup can answer for all of its ports at once.
  virtual bool read() const;
  int getPort() const { return port_; }

  static void registerDigitalPort(int port);
  static void unregisterDigitalPort(int port);

  static PortRegistry registry_;

 private:
  int port_;
};

}  // namespace libtvo::hal::digital
