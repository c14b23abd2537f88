#include <platform/mock/core/MockPlatform.h>

#include <libtvo/foundation/NoDestructor.h>
#include <libtvo/sim/angle.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::mock::core {

namespace {

using libtvo::sim::Pose2D;

constexpr std::uint32_t kDutyPerPercent = 4;
constexpr float kFullDuty = 400.0F;
constexpr float kAnalogNoiseScale = 10.0F;
constexpr float kModelPositionStep = 0.1F;
constexpr float kModelBemfScale = 12.0F;
constexpr float kModelBemfNoiseScale = 0.5F;
constexpr std::uint16_t kDefaultAnalog = 512;

// Steady time since the first call of this clock, in seconds.
double defaultClock() {
  static const auto reference = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - reference;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

std::uint32_t lowClockBits() {
  return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Round half away from zero into int32, saturating instead of overflowing
// (a float beyond the int32 range or NaN must not reach a plain conversion).
std::int32_t roundToInt32(float value) {
  if (std::isnan(value)) {
    return 0;
  }
  const double rounded = std::round(static_cast<double>(value));
  constexpr double kLowest = std::numeric_limits<std::int32_t>::lowest();
  constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(rounded, kLowest, kHighest));
}

// |velocity| as unsigned, well defined for the most negative int as well.
std::uint32_t magnitude(int value) {
  const auto bits = static_cast<std::uint32_t>(value);
  return value < 0 ? 0U - bits : bits;
}


Pose2D relativeTo(const Pose2D& pose, const Pose2D& origin) {
  const float dx = pose.x - origin.x;
  const float dy = pose.y - origin.y;
  const float c = std::cos(origin.theta);
  const float s = std::sin(origin.theta);
  Pose2D result;
  result.x = dx * c + dy * s;
  result.y = -dx * s + dy * c;
  result.theta = libtvo::sim::wrapAngle(pose.theta - origin.theta);
  return result;
}

// The platform's two locks exist from the library's load on, apart from the
// platform, which is built on first use: the fork handlers take them whether or
// not the platform exists yet, so a first use on another thread cannot take
// one unseen between a handler's look and the fork.
constinit std::mutex platformStateLock;
constinit std::mutex platformSimLock;

}  // namespace

MotorCommand motorCommandFromSignedPercent(int signedPercent) {
  MotorCommand command;
  if (signedPercent > 0) {
    command.dir = MotorDir::FORWARD;
  } else if (signedPercent < 0) {
    command.dir = MotorDir::REVERSE;
  }
  const std::uint64_t duty = std::uint64_t{magnitude(signedPercent)} * kDutyPerPercent;
  command.duty = static_cast<std::uint32_t>(std::min<std::uint64_t>(duty, std::numeric_limits<std::uint32_t>::max()));
  return command;
}

MockPlatform& MockPlatform::instance() {
  static libtvo::foundation::NoDestructor<MockPlatform> platform{ConstructionKey{}};
  return *platform;
}

MockPlatform::MockPlatform(ConstructionKey /*key*/)
    : stateMutex_(platformStateLock),
      noiseGenerator_(lowClockBits()),
      created_(std::chrono::steady_clock::now()),
      simMutex_(platformSimLock),
      clock_(defaultClock) {
  analog_.fill(kDefaultAnalog);
}

// Registered when the library is loaded, before the libraries that call the
// platform while holding a lock of their own (a localization service reads the
// odometry under its lock) register theirs: prepare handlers run in the reverse
// order of registration, so their locks are taken first, as their code takes
// them. (Registration fails only without memory; forks then go on as before.)
const bool MockPlatform::forkHandlersRegistered_ =
    ::pthread_atfork(&MockPlatform::lockForFork, &MockPlatform::unlockAfterFork, &MockPlatform::unlockAfterFork) ==
    0;

// No operation holds one of the two locks while it waits for the other, so the
// forking thread can hold both. A platform that does not exist yet is built
// first (its constructor takes no lock); one that another thread is building
// is waited for. A child thus never inherits a construction that no thread of
// its own will finish.
void MockPlatform::lockForFork() {
  instance();
  platformSimLock.lock();
  platformStateLock.lock();
}

// The same in the parent and in the child: the forking thread is the holder on
// both sides, and a plain mutex is released by any thread.
void MockPlatform::unlockAfterFork() {
  platformStateLock.unlock();
  platformSimLock.unlock();
}

// ---------------------------------------------------------------- devices

bool MockPlatform::init() {
  const std::lock_guard lock(stateMutex_);
  return true;
}

void MockPlatform::setMotor(std::uint8_t port, MotorDir dir, std::uint32_t duty) {
  if (port >= kMotorPorts) {
    return;
  }
  {
    const std::lock_guard lock(stateMutex_);
    motors_[port].dir = dir;
    motors_[port].duty = duty;
  }
  const int percent = motorCommandToSignedPercent(dir, duty);
  const std::lock_guard lock(simMutex_);
  if (sim_) {
    sim_->setMotorCommand(port, percent);
  }
}

int MockPlatform::motorCommandToSignedPercent(MotorDir dir, std::uint32_t duty) const {
  // duty / 4 is at most 2^30 - 1, so both it and its negative fit an int.
  const auto percent = static_cast<int>(duty / kDutyPerPercent);
  switch (dir) {
    case MotorDir::FORWARD:
      return percent;
    case MotorDir::REVERSE:
      return -percent;
    default:
      return 0;
  }
}

void MockPlatform::setMotorVelocity(std::uint8_t port, int velocity) {
  if (port >= kMotorPorts) {
    return;
  }
  {
    const std::lock_guard lock(stateMutex_);
    motors_[port].dir = velocity > 0 ? MotorDir::FORWARD : velocity < 0 ? MotorDir::REVERSE : MotorDir::OFF;
    motors_[port].duty = magnitude(velocity);
  }
  const std::lock_guard lock(simMutex_);
  if (sim_) {
    sim_->setMotorVelocityCommand(port, velocity);
  }
}

float MockPlatform::getBemf(std::uint8_t port) const {
  if (port >= kMotorPorts) {
    return 0.0F;
  }
  {
    const std::lock_guard lock(simMutex_);
    if (sim_) {
      return static_cast<float>(sim_->motorBemf(port));
    }
  }
  const std::lock_guard lock(stateMutex_);
  return motors_[port].bemf;
}

std::int32_t MockPlatform::getMotorPosition(std::uint8_t port) const {
  if (port >= kMotorPorts) {
    return 0;
  }
  {
    const std::lock_guard lock(simMutex_);
    if (sim_) {
      return sim_->motorPositionTicks(port);
    }
  }
  const std::lock_guard lock(stateMutex_);
  return roundToInt32(motors_[port].position);
}

void MockPlatform::setServo(std::uint8_t port, ServoMode mode, std::uint16_t value) {
  if (port >= kServoPorts) {
    return;
  }
  const std::lock_guard lock(stateMutex_);
  servos_[port] = ServoCommand{mode, value};
}

ServoCommand MockPlatform::getServo(std::uint8_t port) const {
  if (port >= kServoPorts) {
    return {};
  }
  const std::lock_guard lock(stateMutex_);
  return servos_[port];
}

std::uint16_t MockPlatform::getAnalog(std::uint8_t port) const {
  if (port >= kAnalogPorts) {
    return 0;
  }
  {
    const std::lock_guard lock(simMutex_);
    autoTickStepLocked();
    if (sim_) {
      if (const auto simulated = sim_->readAnalog(port)) {
        return *simulated;
      }
    }
  }
  const std::lock_guard lock(stateMutex_);
  const float reading = static_cast<float>(analog_[port]) + kAnalogNoiseScale * noiseLocked();
  return static_cast<std::uint16_t>(std::clamp(reading, 0.0F, static_cast<float>(kAnalogMax)));
}

void MockPlatform::setAnalogValue(std::uint8_t port, std::uint16_t value) {
  if (port >= kAnalogPorts) {
    return;
  }
  const std::lock_guard lock(stateMutex_);
  analog_[port] = std::min(value, kAnalogMax);
}

bool MockPlatform::getDigital(std::uint8_t port) const {
  if (port >= kDigitalPorts) {
    return false;
  }
  const std::lock_guard lock(stateMutex_);
  return ((digital_ >> port) & 1U) != 0;
}

std::uint16_t MockPlatform::getDigitalRaw() const {
  const std::lock_guard lock(stateMutex_);
  return digital_;
}

void MockPlatform::setDigitalValue(std::uint8_t port, bool value) {
  if (port >= kDigitalPorts) {
    return;
  }
  const auto bit = static_cast<std::uint16_t>(1U << port);
  const std::lock_guard lock(stateMutex_);
  digital_ = value ? static_cast<std::uint16_t>(digital_ | bit) : static_cast<std::uint16_t>(digital_ & ~bit);
}

void MockPlatform::setIMUValues(float gx, float gy, float gz, float ax, float ay, float az, float mx, float my,
                                float mz) {
  const std::lock_guard lock(stateMutex_);
  gyro_ = {gx, gy, gz};
  accel_ = {ax, ay, az};
  mag_ = {mx, my, mz};
}

float MockPlatform::noiseLocked() const { return noise_(noiseGenerator_); }

float MockPlatform::noisy(const float& stored) const {
  const std::lock_guard lock(stateMutex_);
  return stored + noiseLocked();
}

float MockPlatform::getGyroX() const { return noisy(gyro_.x); }
float MockPlatform::getGyroY() const { return noisy(gyro_.y); }

float MockPlatform::getGyroZ() const {
  bool simulated = false;
  float yawRate = 0.0F;
  {
    const std::lock_guard lock(simMutex_);
    autoTickStepLocked();
    if (sim_) {
      simulated = true;
      yawRate = sim_->yawRateRadS();
    }
  }
  if (simulated) {
    return addNoise(yawRate);
  }
  return noisy(gyro_.z);
}

float MockPlatform::getAccelX() const { return noisy(accel_.x); }
float MockPlatform::getAccelY() const { return noisy(accel_.y); }
float MockPlatform::getAccelZ() const { return noisy(accel_.z); }
float MockPlatform::getMagX() const { return noisy(mag_.x); }
float MockPlatform::getMagY() const { return noisy(mag_.y); }
float MockPlatform::getMagZ() const { return noisy(mag_.z); }

float MockPlatform::addNoise(float x) const {
  const std::lock_guard lock(stateMutex_);
  return x + noiseLocked();
}

bool MockPlatform::update() {
  const std::lock_guard lock(stateMutex_);
  updateMotorSimulation();
  return true;
}

void MockPlatform::updateMotorSimulation() {
  for (auto& motor : motors_) {
    if (motor.dir == MotorDir::OFF) {
      motor.bemf = 0.0F;
      continue;
    }
    float v = static_cast<float>(motor.duty) / kFullDuty;
    if (motor.dir != MotorDir::FORWARD) {
      v = -v;
    }
    motor.position += kModelPositionStep * v;
    motor.bemf = kModelBemfScale * v + kModelBemfNoiseScale * noiseLocked();
  }
}

std::uint32_t MockPlatform::getLastUpdateUs() const {
  const auto elapsed = std::chrono::steady_clock::now() - created_;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// ---------------------------------------------------------------- simulator

void MockPlatform::configureSim(const libtvo::sim::RobotConfig& robot, const libtvo::sim::SimMotorMap& motors,
                                libtvo::map::WorldMap map, const Pose2D& start) {
  auto world = std::make_unique<libtvo::sim::SimWorld>();
  const std::lock_guard lock(simMutex_);
  // The old world goes when the new one takes its place, inside the lock.
  sim_ = std::move(world);
  sim_->configure(robot, motors);
  sim_->setMap(std::move(map));
  sim_->setPose(start);
  trueOrigin_ = start;
  odometryOrigin_ = sim_->odometryPose();
}

void MockPlatform::detachSim() {
  const std::lock_guard lock(simMutex_);
  sim_.reset();
}

bool MockPlatform::hasSim() const {
  const std::lock_guard lock(simMutex_);
  return sim_ != nullptr;
}

libtvo::sim::SimWorld* MockPlatform::sim() { return sim_.get(); }

std::unique_lock<std::mutex> MockPlatform::lockSim() const { return std::unique_lock(simMutex_); }

std::unique_lock<std::mutex> MockPlatform::lockState() const { return std::unique_lock(stateMutex_); }

Pose2D MockPlatform::simPose() const {
  const std::lock_guard lock(simMutex_);
  return sim_ ? sim_->pose() : Pose2D{};
}

Pose2D MockPlatform::simRelativePose() const {
  const std::lock_guard lock(simMutex_);
  return sim_ ? relativeTo(sim_->pose(), trueOrigin_) : Pose2D{};
}

Pose2D MockPlatform::simOdometryRelativePose() const {
  const std::lock_guard lock(simMutex_);
  return sim_ ? relativeTo(sim_->odometryPose(), odometryOrigin_) : Pose2D{};
}

void MockPlatform::resetSimOrigin() {
  const std::lock_guard lock(simMutex_);
  if (sim_) {
    trueOrigin_ = sim_->pose();
    odometryOrigin_ = sim_->odometryPose();
  }
}

int MockPlatform::simCurrentLayer() const {
  const std::lock_guard lock(simMutex_);
  return sim_ ? sim_->currentLayer() : -1;
}

float MockPlatform::simYawRate() const {
  const std::lock_guard lock(simMutex_);
  return sim_ ? sim_->yawRateRadS() : 0.0F;
}

void MockPlatform::tickSim(float dt) {
  const std::lock_guard lock(simMutex_);
  if (sim_) {
    sim_->tick(dt);
  }
}

void MockPlatform::setAutoTickEnabled(bool enabled) {
  const std::lock_guard lock(simMutex_);
  autoTick_ = enabled;
  lastClock_ = clock_();
}

bool MockPlatform::isAutoTickEnabled() const {
  const std::lock_guard lock(simMutex_);
  return autoTick_;
}

void MockPlatform::setAutoTickMaxStep(float seconds) {
  if (!(seconds > 0.0F)) {
    return;
  }
  const std::lock_guard lock(simMutex_);
  autoTickMaxStep_ = seconds;
}

void MockPlatform::setClockSource(ClockSource clock) {
  const std::lock_guard lock(simMutex_);
  clock_ = clock ? std::move(clock) : ClockSource(defaultClock);
  lastClock_ = clock_();
}

void MockPlatform::autoTickIfEnabled() {
  const std::lock_guard lock(simMutex_);
  autoTickLocked();
}

void MockPlatform::autoTickLocked() { autoTickStepLocked(); }

void MockPlatform::autoTickStepLocked() const {
  if (!autoTick_ || !sim_) {
    return;
  }
  const double now = clock_();
  const double dt = now - lastClock_;
  lastClock_ = now;
  if (dt > 0.0) {
    // Time beyond the cap is dropped: a long pause must not fling the robot.
    const float step = dt > static_cast<double>(autoTickMaxStep_) ? autoTickMaxStep_ : static_cast<float>(dt);
    sim_->tick(step);
  }
}

}  // namespace platform::mock::core
