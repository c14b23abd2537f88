#pragma once

#include <libtvo/hal/digital/DigitalSensor.h>

#include <memory>
#include <vector>

namespace libtvo::hal::digital {

// Several digital inputs read as one: true while any of them is. The group is
// itself the sensor on its first port and owns a sensor for each further port.
class ButtonGroup : public DigitalSensor {
 public:
  explicit ButtonGroup(std::vector<int> ports);
  ~ButtonGroup() override;

  bool read() const override;
  const std::vector<int>& ports() const { return ports_; }

 private:
  std::vector<int> ports_;
  std::vector<std::unique_ptr<DigitalSensor>> others_;
};

}  // namespace libtvo::hal::digital
