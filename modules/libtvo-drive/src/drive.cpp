/*
 * Runs the chassis body-velocity loop over a shared kinematics object. Each update reads the IMU
 * yaw rate and gives an outside chassis controller the first chance at the command. It then steps
 * one VelocityController per body axis and hands the corrected body velocity to the kinematics.
 * Queries and power commands forward to the kinematics, while stopping and reconfiguring reset or
 * rebuild the three controllers.
 */
#include <libtvo/drive/Drive.h>

#include <libtvo/foundation/log.h>
#include <libtvo/hal/imu/IIMU.h>
#include <mervak/ChassisControlContext.h>

#include <limits>
#include <stdexcept>
#include <utility>

namespace libtvo::drive {
namespace {

constexpr const char* kLogSource = "modules/libtvo-drive/src/drive";
constexpr const char* kNullKinematicsMessage = "Kinematics pointer cannot be null";
// An infinite clamp leaves every axis output unlimited, so the kinematics receives the raw
// controller output.
constexpr double kUnlimited = std::numeric_limits<double>::infinity();

VelocityController makeController(const AxisVelocityControlConfig& axis) { return {axis.pid, axis.ff}; }

// The outside chassis controller's hook; true when it took the command over.
bool chassisControllerTakes(double vx, double vy, double wz) {
  // The hook is loaded once, so the null check and the call use the same value.
  const auto hook = foundation::ChassisControlContext::instance().commandHook.load();
  return hook != nullptr && hook(vx, vy, wz);
}

}  // namespace

Drive::Drive(std::shared_ptr<kinematics::IKinematics> kinematics, const ChassisVelocityControlConfig& config,
             hal::imu::IIMU& imu)
    : kinematics_(std::move(kinematics)),
      config_(config),
      imu_(imu),
      vxController_(makeController(config.vx)),
      vyController_(makeController(config.vy)),
      wzController_(makeController(config.wz)) {
  // The argument was moved into kinematics_, so the check has to be on the member.
  if (!kinematics_) {
    throw std::invalid_argument(kNullKinematicsMessage);
  }
}

kinematics::MotorCommands Drive::update(double dt) {
  // With the mock platform this read is what advances an auto-ticking simulator.
  gyroWz_ = imu_.getYawRate();
  // When the hook takes the command, no controller steps and empty commands are returned. gyroWz_
  // is still refreshed, so estimateState stays current.
  if (chassisControllerTakes(desired_.vx, desired_.vy, desired_.wz)) {
    return {};
  }
  const foundation::ChassisVelocity measured = kinematics_->estimateState();
  // No acceleration reference is given. With the default open-loop config (zero PID, kV 1) the
  // output equals the reference: a desired vx of 0.5 gives a corrVx of 0.5.
  const double corrVx = vxController_.compute(desired_.vx, 0.0, measured.vx, dt, kUnlimited, nullptr);
  const double corrVy = vyController_.compute(desired_.vy, 0.0, measured.vy, dt, kUnlimited, nullptr);
  // The turn axis closes on the gyro: wheel slip makes the encoder yaw unreliable.
  const double corrWz = wzController_.compute(desired_.wz, 0.0, gyroWz_, dt, kUnlimited, nullptr);
  log::debug(kLogSource,
             "DRIVE dt={:.4f} des_wz={:.3f} gyro_wz={:.3f} enc_wz={:.3f} corr_wz={:.3f} | des_vx={:.3f} "
             "enc_vx={:.3f} corr_vx={:.3f}",
             dt, desired_.wz, gyroWz_, measured.wz, corrWz, desired_.vx, measured.vx, corrVx);
  // The controller outputs are passed on as the body velocity the kinematics should realise.
  return kinematics_->applyCommand({corrVx, corrVy, corrWz}, dt);
}

foundation::ChassisVelocity Drive::estimateState() const {
  foundation::ChassisVelocity state = kinematics_->estimateState();
  // The yaw rate is the gyro reading taken by the last update, not the encoder estimate; before
  // any update it is 0.
  state.wz = gyroWz_;
  return state;
}

std::size_t Drive::wheelCount() const { return kinematics_->wheelCount(); }

double Drive::getWheelRadius() const { return kinematics_->getWheelRadius(); }

void Drive::applyPowerCommand(const foundation::ChassisVelocity& direction, int power_percent) {
  kinematics_->applyPowerCommand(direction, power_percent);
}

bool Drive::supportsLateralMotion() const { return kinematics_->supportsLateralMotion(); }

std::vector<hal::motor::IMotor*> Drive::getMotors() { return kinematics_->getMotors(); }

void Drive::hardStop() {
  log::debug(kLogSource, "Drive::hardStop invoked; zeroing desired velocity");
  desired_ = {};
  // The controllers are reset before the hook is asked, so they start fresh whichever side carries
  // out the stop.
  resetVelocityControllers();
  // If the chassis controller takes the zero command, the kinematics never brakes.
  if (chassisControllerTakes(0.0, 0.0, 0.0)) {
    return;
  }
  kinematics_->hardStop();
}

void Drive::resetVelocityControllers() {
  vxController_.reset();
  vyController_.reset();
  wzController_.reset();
}

void Drive::setVelocityControlConfig(const ChassisVelocityControlConfig& config) {
  config_ = config;
  // Rebuilding the controllers, rather than calling setGains, also drops their integral and
  // derivative state.
  initControllers();
  log::debug(kLogSource, "Drive: velocity control config updated");
}

void Drive::initControllers() {
  vxController_ = makeController(config_.vx);
  vyController_ = makeController(config_.vy);
  wzController_ = makeController(config_.wz);
  log::debug(kLogSource, "Drive: velocity controllers initialized");
}

}  // namespace libtvo::drive
