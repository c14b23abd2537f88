/*
 * Exposes the IMU to Python, held by shared_ptr and built with make_shared. The native readers
 * fill caller-supplied float[3] buffers; the bindings zero a local array, let the IMU fill it, and
 * return Python tuples: three nested triples for read, and one triple for each get_ triple method
 * through readTriple. get_yaw_rate, get_yaw_rate_axis_mode, get_heading, calibrate and
 * reset_integrated_velocity bind the native members directly, and set_yaw_rate_axis_mode takes the
 * mode as a Text and forwards its value.
 */
#include "hal_bindings.h"

#include <libtvo/hal/imu/IMU.h>
#include <tarvio/bindings/class.h>
#include <tarvio/bindings/text.h>

#include <memory>
#include <string>

namespace py = pybind11;
using tarvio::bindings::class_;
using tarvio::bindings::Text;

namespace tarvio::hal_bindings {
namespace {

using libtvo::hal::imu::IIMU;
using libtvo::hal::imu::IMU;

constexpr const char* kInitDoc = "Create an IMU instance";
constexpr const char* kReadDoc = "Read acceleration, gyroscope, and magnetometer data";
constexpr const char* kAngularVelocityDoc = "Get angular velocity (gyroscope) as (x, y, z) in rad/s";
constexpr const char* kYawRateDoc =
    "Get angular rate along the configured turn axis in rad/s (default mode: world_z)";
constexpr const char* kSetYawRateAxisModeDoc =
    "Set turn-rate axis mode used by get_yaw_rate(): 'world_z' (default), 'body_x', 'body_y', or 'body_z'";
constexpr const char* kGetYawRateAxisModeDoc = "Get current turn-rate axis mode string";
constexpr const char* kLinearAccelerationDoc = "Get gravity-compensated linear acceleration as (x, y, z) in m/s²";
constexpr const char* kIntegratedVelocityDoc = "Get firmware-integrated velocity as (x, y, z) in m/s";
constexpr const char* kResetIntegratedVelocityDoc = "Reset the firmware-integrated velocity accumulator";
constexpr const char* kCalibrateDoc = "Calibrate the IMU sensor";
constexpr const char* kHeadingDoc = "Get firmware-computed heading in radians";

// The parameter is a reference to exactly three floats, so an array of the wrong size fails to
// compile; each element becomes a Python float.
py::tuple triple(const float (&values)[3]) { return py::make_tuple(values[0], values[1], values[2]); }

// Calls a native operation that fills one triple and returns it as a tuple.
template <void (IMU::*Operation)(float*)>
py::tuple readTriple(IMU& imu) {
  // Zeroed so any element the native call leaves unwritten reads as 0.0 rather than an
  // indeterminate value; fixing the member pointer as a template argument gives pybind one plain
  // function per getter.
  float values[3] = {0.0f, 0.0f, 0.0f};
  (imu.*Operation)(values);
  return triple(values);
}

}  // namespace

void init_imu(py::module_& m) {
  class_<IMU, std::shared_ptr<IMU>>(m, "IMU")
      .def(py::init([] { return std::make_shared<IMU>(); }), kInitDoc)
      .def(
          "read",
          [](IMU& imu) {
            float accel[3] = {0.0f, 0.0f, 0.0f};
            float gyro[3] = {0.0f, 0.0f, 0.0f};
            float mag[3] = {0.0f, 0.0f, 0.0f};
            // One call fills all three buffers, and the result comes back as (accel, gyro, mag),
            // each an (x, y, z) tuple.
            imu.read(accel, gyro, mag);
            return py::make_tuple(triple(accel), triple(gyro), triple(mag));
          },
          kReadDoc)
      .def("get_angular_velocity", &readTriple<&IMU::getAngularVelocity>, kAngularVelocityDoc)
      .def("get_yaw_rate", &IIMU::getYawRate, kYawRateDoc)
      .def(
          "set_yaw_rate_axis_mode", [](IMU& imu, const Text& mode) { imu.setYawRateAxisMode(mode.value); },
          py::arg("mode"), kSetYawRateAxisModeDoc)
      .def("get_yaw_rate_axis_mode", &IIMU::getYawRateAxisModeName, kGetYawRateAxisModeDoc)
      .def("get_linear_acceleration", &readTriple<&IMU::getLinearAcceleration>, kLinearAccelerationDoc)
      .def("get_integrated_velocity", &readTriple<&IMU::getIntegratedVelocity>, kIntegratedVelocityDoc)
      .def("reset_integrated_velocity", &IMU::resetIntegratedVelocity, kResetIntegratedVelocityDoc)
      .def("calibrate", &IMU::calibrate, kCalibrateDoc)
      .def("get_heading", &IMU::getHeading, kHeadingDoc);
}

}  // namespace tarvio::hal_bindings
