#pragma once
// An odometry source whose pose a test sets, for driving a Localization's tick
// thread without a simulator. In stepped mode every read from another thread
// (the tick) waits until the test serves it a pose, so ticks run one at a time
// under the test's control; reads from the thread that turned stepping on (the
// test's own observe calls) return at once.

#include <libtvo/foundation/types.h>
#include <libtvo/odometry/IOdometry.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace libtvo::localization::testing {

class ScriptedOdometry : public odometry::IOdometry {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout kTimeout{10000};

  void setPose(const foundation::Pose& pose) {
    std::lock_guard lock(mutex_);
    pose_ = pose;
  }
  void setThrowing(bool throwing) {
    std::lock_guard lock(mutex_);
    throwing_ = throwing;
  }
  std::uint64_t reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Waits until `count` more reads have ended. Every read that ends after a
  // setPose returns the new pose, and the tick loop reads once per tick, so after
  // setPose and two more reads the tick that worked with the new pose has finished.
  bool awaitReads(std::uint64_t count, Timeout timeout = kTimeout) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = reads_ + count;
    return changed_.wait_for(lock, timeout, [&] { return reads_ >= target; });
  }

  void setStepped(bool stepped) {
    std::lock_guard lock(mutex_);
    stepped_ = stepped;
    freeThread_ = std::this_thread::get_id();
    changed_.notify_all();
  }
  // Hands one waiting reader this pose and waits until it has taken it.
  bool serve(const foundation::Pose& pose, Timeout timeout = kTimeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return waiting_ > 0 && !served_; })) {
      return false;
    }
    served_ = pose;
    changed_.notify_all();
    return changed_.wait_for(lock, timeout, [&] { return !served_; });
  }
  // A reader waits: the tick before it has finished.
  bool awaitReader(Timeout timeout = kTimeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
  }

  foundation::Pose getPose() override {
    std::unique_lock lock(mutex_);
    if (throwing_) {
      ++reads_;
      changed_.notify_all();
      throw std::runtime_error("odometry refused the read");
    }
    if (stepped_ && std::this_thread::get_id() != freeThread_) {
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return served_.has_value() || !stepped_; });
      --waiting_;
      if (served_) {
        pose_ = *served_;
        served_.reset();
      }
    }
    ++reads_;
    changed_.notify_all();
    return pose_;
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
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  foundation::Pose pose_{};
  std::uint64_t reads_ = 0;
  bool throwing_ = false;
  bool stepped_ = false;
  std::thread::id freeThread_;
  int waiting_ = 0;
  std::optional<foundation::Pose> served_;
};

}  // namespace libtvo::localization::testing
