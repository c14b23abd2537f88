/*
 * Test double for the kinematics interface. applyCommand and applyPowerCommand append to public
 * vectors that a test inspects afterwards, estimateState returns whatever the test stored in
 * estimate, and hardStop only counts its calls. The other overrides return fixed values.
 */
#pragma once

#include <libtvo/kinematics/IKinematics.h>

#include <vector>

namespace fakes {

// Records the commands it receives and reports a body velocity set by the test.
class FakeKinematics : public libtvo::kinematics::IKinematics {
 public:
  // One recorded call. powerCommands reuses this type and stores the power percent in dt.
  struct Command {
    libtvo::foundation::ChassisVelocity velocity;
    double dt;
  };

  std::size_t wheelCount() const override { return 4; }
  libtvo::kinematics::MotorCommands applyCommand(const libtvo::foundation::ChassisVelocity& cmd,
                                                  double dt) override {
    commands.push_back({cmd, dt});
    // Puts vx, vy and wz into the first three slots with 0 in the fourth, so a test can read its
    // request back from the result. The second member is false on every call.
    return {{cmd.vx, cmd.vy, cmd.wz, 0.0}, false};
  }
  libtvo::foundation::ChassisVelocity estimateState() const override { return estimate; }
  void hardStop() override { ++hardStops; }
  bool supportsLateralMotion() const override { return true; }
  void resetEncoders() override {}
  double getWheelRadius() const override { return 0.05; }
  std::vector<libtvo::hal::motor::IMotor*> getMotors() override { return {}; }
  libtvo::kinematics::StmOdometryConfig getStmOdometryConfig() override { return {}; }
  void setVelocityCommandGains(double, double, double) override {}
  std::array<double, 3> getVelocityCommandGains() const override { return {1.0, 1.0, 1.0}; }
  void applyPowerCommand(const libtvo::foundation::ChassisVelocity& direction, int power_percent) override {
    powerCommands.push_back({direction, static_cast<double>(power_percent)});
  }

  std::vector<Command> commands;
  std::vector<Command> powerCommands;
  libtvo::foundation::ChassisVelocity estimate;
  int hardStops = 0;
};

}  // namespace fakes
