#include "irline_bindings.h"

#include <tarvio/bindings/module.h>

// Imports nothing: IRSensor's Python base class is hal's AnalogSensor, so the
// import fails with ImportError until hal has been imported.
TARVIO_MODULE(irline, "Python bindings for libtvo-irline", m) {
  using namespace tarvio::irline_bindings;
  init_ir_sensor(m);
  init_calibration(m);
}
