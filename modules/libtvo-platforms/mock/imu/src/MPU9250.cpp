// The mock bundle's IMU (the real board carries an MPU9250): every read goes to
// the process-wide mock platform. Built into tvo_hal.
#include <libtvo/hal/imu/IMU.h>

#include <libtvo/foundation/log.h>
#include <platform/mock/core/MockPlatform.h>

#include <stdexcept>

namespace libtvo::hal::imu {
namespace {

constexpr const char* kLogSource = "modules/libtvo-platforms/mock/imu/src/MPU9250";

constexpr const char* kReadNullMessage = "IMU read failed! One or more output pointers are null.";
constexpr const char* kAngularVelocityNullMessage = "IMU getAngularVelocity failed! Output pointer is null.";
constexpr const char* kLinearAccelerationNullMessage = "IMU getLinearAcceleration failed! Output pointer is null.";
constexpr const char* kIntegratedVelocityNullMessage = "IMU getIntegratedVelocity failed! Output pointer is null.";

using platform::mock::core::MockPlatform;

void requireOutput(const float* out, const char* message) {
  if (out == nullptr) {
    throw std::runtime_error(message);
  }
}

void writeZeros(float* out) {
  out[0] = 0.0f;
  out[1] = 0.0f;
  out[2] = 0.0f;
}

}  // namespace

// The flag is shared by every IMU object. The constructor sets it and the destructor clears it.
std::atomic<bool> IMU::imuInstanceCreated{false};

IMU::IMU() {
  // exchange tests and sets the flag in one atomic step, so only the constructor that finds it
  // false initialises the platform. Any later one only logs a warning.
  if (imuInstanceCreated.exchange(true)) {
    libtvo::log::warn(kLogSource, "IMU is already initialized!");
    return;
  }
  MockPlatform::instance().init();
}

IMU::~IMU() { imuInstanceCreated.store(false); }

void IMU::read(float* accel, float* gyro, float* mag) {
  // All three pointers are checked before any write, so a null argument leaves every buffer
  // untouched.
  if (accel == nullptr || gyro == nullptr || mag == nullptr) {
    throw std::runtime_error(kReadNullMessage);
  }
  auto& platform = MockPlatform::instance();
  // Each output buffer must hold at least three floats, written as x, y, z.
  accel[0] = platform.getAccelX();
  accel[1] = platform.getAccelY();
  accel[2] = platform.getAccelZ();
  gyro[0] = platform.getGyroX();
  gyro[1] = platform.getGyroY();
  gyro[2] = platform.getGyroZ();
  mag[0] = platform.getMagX();
  mag[1] = platform.getMagY();
  mag[2] = platform.getMagZ();
}

void IMU::getAngularVelocity(float* out) {
  requireOutput(out, kAngularVelocityNullMessage);
  auto& platform = MockPlatform::instance();
  out[0] = platform.getGyroX();
  out[1] = platform.getGyroY();
  out[2] = platform.getGyroZ();
}

void IMU::getLinearAcceleration(float* out) {
  requireOutput(out, kLinearAccelerationNullMessage);
  // This does not read the platform: it always writes a zero vector.
  writeZeros(out);
}

void IMU::getIntegratedVelocity(float* out) {
  requireOutput(out, kIntegratedVelocityNullMessage);
  writeZeros(out);
}

void IMU::resetIntegratedVelocity() {}

void IMU::calibrate() { libtvo::log::info(kLogSource, "[IMU Mock] Calibration complete (simulated)."); }

// The heading is a constant zero, and readiness is reported at once whatever the timeout.
float IMU::getHeading() { return 0.0f; }

bool IMU::waitForReady(int /*timeout_ms*/) { return true; }

}  // namespace libtvo::hal::imu
