#pragma once
// The device back-end of the mock platform bundle: one process-wide object that
// holds the state of the motor, servo, analog, digital and IMU devices and that
// can own an attached simulator, which then answers motor, analog and gyro
// requests instead of the stored values.
//
// Two locks guard it: the state lock (device values and the noise generator) and
// the simulator lock (the attached world, its pose origins and the auto-tick
// settings). No operation ever holds both, so a motor-stop exit hook calling
// setMotor can never deadlock against a tick thread reading the odometry.
//
// Fork handlers keep both locks consistent across fork(): the forking thread
// takes them (the simulator lock first) and releases them on both sides, so a
// forked child never inherits a lock held by a parent's thread that it lacks.
// Their holders do short native work and never wait for anything, the
// interpreter lock included, which the forking thread may hold; they may log,
// since the platform's library is initialised after the logging library and
// so its handler takes the platform's locks before logging's handler takes the
// logging locks. The handler also finishes the platform's first construction,
// so a child never inherits one half done.

#include <libtvo/map/WorldMap.h>
#include <libtvo/sim/SimTypes.h>
#include <libtvo/sim/SimWorld.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

namespace platform::mock::core {

enum class MotorDir : std::uint8_t { OFF = 0, REVERSE = 1, FORWARD = 2 };

enum class ServoMode : std::uint8_t { FULLY_DISABLED = 0, DISABLED = 1, ENABLED = 2 };

// A motor command in the platform's own terms: direction and unsigned duty
// (0 to 400 for -100..100 percent).
struct MotorCommand {
  MotorDir dir = MotorDir::OFF;
  std::uint32_t duty = 0;
};

// Direction and duty (4 per percent) for a signed percent. The duty saturates at
// the largest unsigned 32-bit value instead of overflowing, so any int is safe.
MotorCommand motorCommandFromSignedPercent(int signedPercent);

// A servo slot's mode and position value, as last sent.
struct ServoCommand {
  ServoMode mode = ServoMode::DISABLED;
  std::uint16_t value = 1500;
};

class MockPlatform {
 public:
  using ClockSource = std::function<double()>;

  static constexpr std::uint8_t kMotorPorts = 4;
  static constexpr std::uint8_t kServoPorts = 4;
  static constexpr std::uint8_t kAnalogPorts = 6;
  static constexpr std::uint8_t kDigitalPorts = 16;
  static constexpr std::uint16_t kAnalogMax = 1023;
  static constexpr float kDefaultAutoTickMaxStep = 0.05F;

  // The one instance of the process, created on first use and never destroyed,
  // so exit hooks and joining threads can still reach it while the process ends.
  static MockPlatform& instance();

  // Only instance() can name the key, so nobody else builds a second platform.
  class ConstructionKey {
    friend class MockPlatform;
    ConstructionKey() = default;
  };
  explicit MockPlatform(ConstructionKey key);

  MockPlatform(const MockPlatform&) = delete;
  MockPlatform& operator=(const MockPlatform&) = delete;

  // ---- devices (state lock) ----
  bool init();

  void setMotor(std::uint8_t port, MotorDir dir, std::uint32_t duty);
  int motorCommandToSignedPercent(MotorDir dir, std::uint32_t duty) const;
  void setMotorVelocity(std::uint8_t port, int velocity);
  float getBemf(std::uint8_t port) const;
  std::int32_t getMotorPosition(std::uint8_t port) const;

  void setServo(std::uint8_t port, ServoMode mode, std::uint16_t value);
  // The last command of a servo slot (for tests: nothing in the bundle reads it
  // back). Ports above 3 read the initial command.
  ServoCommand getServo(std::uint8_t port) const;

  std::uint16_t getAnalog(std::uint8_t port) const;
  void setAnalogValue(std::uint8_t port, std::uint16_t value);

  bool getDigital(std::uint8_t port) const;
  std::uint16_t getDigitalRaw() const;
  void setDigitalValue(std::uint8_t port, bool value);

  void setIMUValues(float gx, float gy, float gz, float ax, float ay, float az, float mx, float my, float mz);
  float getGyroX() const;
  float getGyroY() const;
  float getGyroZ() const;
  float getAccelX() const;
  float getAccelY() const;
  float getAccelZ() const;
  float getMagX() const;
  float getMagY() const;
  float getMagZ() const;

  float addNoise(float x) const;

  bool update();
  // Caller holds the state lock (see lockState()).
  void updateMotorSimulation();
  // The state lock, held until the returned lock goes.
  [[nodiscard]] std::unique_lock<std::mutex> lockState() const;

  std::uint32_t getLastUpdateUs() const;

  // ---- simulator (simulator lock) ----
  void configureSim(const libtvo::sim::RobotConfig& robot, const libtvo::sim::SimMotorMap& motors,
                    libtvo::map::WorldMap map, const libtvo::sim::Pose2D& start);
  void detachSim();
  bool hasSim() const;

  // The attached world or null. Only valid while the caller holds the lock
  // returned by lockSim(); prefer withSim(), which does both.
  libtvo::sim::SimWorld* sim();
  [[nodiscard]] std::unique_lock<std::mutex> lockSim() const;

  // Runs action(SimWorld&) on the attached world under the simulator lock, from
  // the check that a world is attached until the action returns. Returns whether
  // a world was attached (and the action ran). The action must not wait for the
  // interpreter lock (see the fork handlers above).
  template <class Action>
  bool withSim(Action&& action) {
    const std::lock_guard lock(simMutex_);
    if (!sim_) {
      return false;
    }
    std::forward<Action>(action)(*sim_);
    return true;
  }

  libtvo::sim::Pose2D simPose() const;
  libtvo::sim::Pose2D simRelativePose() const;
  libtvo::sim::Pose2D simOdometryRelativePose() const;
  void resetSimOrigin();
  int simCurrentLayer() const;
  float simYawRate() const;
  void tickSim(float dt);

  void setAutoTickEnabled(bool enabled);
  bool isAutoTickEnabled() const;
  void setAutoTickMaxStep(float seconds);
  // An empty clock reinstalls the default one (steady time since its first use).
  // The clock is read under the simulator lock on whichever thread auto-ticks,
  // tick threads included, so it must be native code that never waits for the
  // interpreter lock (see the fork handlers above).
  void setClockSource(ClockSource clock);
  void autoTickIfEnabled();
  // Caller holds the simulator lock.
  void autoTickLocked();

 private:
  struct MotorSlot {
    MotorDir dir = MotorDir::OFF;
    std::uint32_t duty = 0;
    float position = 0.0F;
    float bemf = 0.0F;
  };

  struct Triple {
    float x = 0.0F;
    float y = 0.0F;
    float z = 0.0F;
  };

  // Fork handlers, registered when the library is loaded.
  static void lockForFork();
  static void unlockAfterFork();
  static const bool forkHandlersRegistered_;

  // Caller holds the simulator lock. Reads that advance the world are const to
  // their callers, so the step itself is const over the mutable clock reading.
  void autoTickStepLocked() const;
  // Caller holds the state lock.
  float noiseLocked() const;
  // A stored IMU value plus one noise draw, under the state lock.
  float noisy(const float& stored) const;

  // ---- device group ----
  std::mutex& stateMutex_;  // lives apart from the platform (see the fork handlers)
  std::array<MotorSlot, kMotorPorts> motors_{};
  std::array<ServoCommand, kServoPorts> servos_{};
  std::array<std::uint16_t, kAnalogPorts> analog_{};
  std::uint16_t digital_ = 0;
  mutable std::mt19937 noiseGenerator_;
  mutable std::normal_distribution<float> noise_{0.0F, 0.01F};
  Triple gyro_{};
  Triple accel_{0.0F, 0.0F, 9.81F};
  Triple mag_{0.0F, 0.0F, 1.0F};
  std::chrono::steady_clock::time_point created_;

  // ---- simulator group ----
  std::mutex& simMutex_;  // lives apart from the platform (see the fork handlers)
  std::unique_ptr<libtvo::sim::SimWorld> sim_;
  libtvo::sim::Pose2D trueOrigin_{};
  libtvo::sim::Pose2D odometryOrigin_{};
  bool autoTick_ = false;
  ClockSource clock_;
  mutable double lastClock_ = 0.0;
  float autoTickMaxStep_ = kDefaultAutoTickMaxStep;
};

}  // namespace platform::mock::core
