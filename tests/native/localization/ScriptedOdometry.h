#pragma once
// An odometry source whose pose a test sets, for driving a Localization's tick
// thread without a simulator. Every read that ends after setPose returns the new
// pose, and the tick loop reads once per tick, so after setPose and two more
// reads the tick that worked with the new pose has finished. Gated, each tick
// waits until the test serves it a pose.

#include "ReadGate.h"

#include <libtvo/foundation/types.h>
#include <libtvo/odometry/IOdometry.h>

#include <stdexcept>

namespace libtvo::localization::testing {

class ScriptedOdometry : public odometry::IOdometry {
 public:
  using Timeout = ReadGate::Timeout;

  void setPose(const foundation::Pose& pose) {
    gate_.change([&] { pose_ = pose; });
  }
  void setThrowing(bool throwing) {
    gate_.change([&] { throwing_ = throwing; });
  }
  void setStepped(bool stepped) { gate_.setGated(stepped); }
  // Hands the waiting tick this pose and waits until it has read it.
  bool serve(const foundation::Pose& pose, Timeout timeout = ReadGate::kTimeout) {
    setPose(pose);
    return gate_.release(timeout);
  }
  bool awaitReader(Timeout timeout = ReadGate::kTimeout) { return gate_.awaitWaitingReader(timeout); }
  std::uint64_t reads() const { return gate_.reads(); }
  bool awaitReads(std::uint64_t count, Timeout timeout = ReadGate::kTimeout) {
    return gate_.awaitReads(count, timeout);
  }
  bool awaitReadCount(std::uint64_t total, Timeout timeout = ReadGate::kTimeout) {
    return gate_.awaitReadCount(total, timeout);
  }

  foundation::Pose getPose() override {
    return gate_.pass([&] {
      if (throwing_) {
        throw std::runtime_error("odometry refused the read");
      }
      return pose_;
    });
  }

  void update(double) override {}
  odometry::DistanceFromOrigin getDistanceFromOrigin() override { return {}; }
  double getHeading() override { return 0.0; }
  double getHeadingError(double target) override { return target; }
  double getAbsoluteHeading() override { return 0.0; }
  double getPathLength() override { return 0.0; }
  void reset() override {}
  void setPreferredSource(odometry::OdometrySource) override {}
  odometry::OdometrySource getPreferredSource() override { return odometry::OdometrySource::INTERNAL; }
  odometry::OdometrySource getActiveSource() override { return odometry::OdometrySource::INTERNAL; }
  foundation::Pose getPoseFromSource(odometry::OdometrySource) override { return getPose(); }
  bool isSourceAvailable(odometry::OdometrySource source) override {
    return source == odometry::OdometrySource::INTERNAL;
  }
  foundation::Pose getInternalPose() override { return getPose(); }
  double getInternalHeading() override { return 0.0; }
  odometry::DistanceFromOrigin getInternalDistanceFromOrigin() override { return {}; }

 private:
  ReadGate gate_;
  foundation::Pose pose_{};
  bool throwing_ = false;
};

}  // namespace libtvo::localization::testing
