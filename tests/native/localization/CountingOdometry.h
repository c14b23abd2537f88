#pragma once
// Forwards every call to another odometry source (the platform's) and counts the
// pose reads, so a test can follow a Localization's tick thread. Gated, each
// tick's read waits until the test steps it, so one tick runs per step of the
// simulation, as at the real tick rate.

#include "ReadGate.h"

#include <libtvo/odometry/IOdometry.h>

#include <memory>
#include <utility>

namespace libtvo::localization::testing {

class CountingOdometry : public odometry::IOdometry {
 public:
  using Timeout = ReadGate::Timeout;

  explicit CountingOdometry(std::shared_ptr<odometry::IOdometry> inner) : inner_(std::move(inner)) {}

  std::uint64_t reads() const { return gate_.reads(); }
  bool awaitReads(std::uint64_t count, Timeout timeout = ReadGate::kTimeout) {
    return gate_.awaitReads(count, timeout);
  }
  void setGated(bool gated) { gate_.setGated(gated); }
  // Lets the waiting tick read and waits until that tick has finished.
  bool step(Timeout timeout = ReadGate::kTimeout) {
    return gate_.release(timeout) && gate_.awaitWaitingReader(timeout);
  }

  foundation::Pose getPose() override {
    return gate_.pass([&] { return inner_->getPose(); });
  }
  void update(double dt) override { inner_->update(dt); }
  odometry::DistanceFromOrigin getDistanceFromOrigin() override { return inner_->getDistanceFromOrigin(); }
  double getHeading() override { return inner_->getHeading(); }
  double getHeadingError(double target) override { return inner_->getHeadingError(target); }
  double getAbsoluteHeading() override { return inner_->getAbsoluteHeading(); }
  double getPathLength() override { return inner_->getPathLength(); }
  void reset() override { inner_->reset(); }
  void setPreferredSource(odometry::OdometrySource source) override { inner_->setPreferredSource(source); }
  odometry::OdometrySource getPreferredSource() override { return inner_->getPreferredSource(); }
  odometry::OdometrySource getActiveSource() override { return inner_->getActiveSource(); }
  foundation::Pose getPoseFromSource(odometry::OdometrySource source) override {
    return inner_->getPoseFromSource(source);
  }
  bool isSourceAvailable(odometry::OdometrySource source) override { return inner_->isSourceAvailable(source); }
  foundation::Pose getInternalPose() override { return inner_->getInternalPose(); }
  double getInternalHeading() override { return inner_->getInternalHeading(); }
  odometry::DistanceFromOrigin getInternalDistanceFromOrigin() override {
    return inner_->getInternalDistanceFromOrigin();
  }

 private:
  std::shared_ptr<odometry::IOdometry> inner_;
  ReadGate gate_;
};

}  // namespace libtvo::localization::testing
