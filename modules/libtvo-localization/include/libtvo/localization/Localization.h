#pragma once

#include <libtvo/foundation/types.h>
#include <libtvo/localization/FairMutex.h>
#include <libtvo/localization/LocalizationConfig.h>
#include <libtvo/localization/LocalizationRecorder.h>
#include <libtvo/localization/Observation.h>
#include <libtvo/localization/ParticleFilter.h>
#include <libtvo/localization/RecorderConfig.h>
#include <libtvo/localization/ReportThrottle.h>
#include <libtvo/map/WorldMap.h>
#include <libtvo/odometry/IOdometry.h>
#include <libtvo/threading/ThreadManager.h>

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace libtvo::localization {

// Thread-safe pose service: a tick thread (a daemon of this module's thread
// manager) polls the odometry at a fixed rate and moves the particle filter by
// each change; observe() weighs absolute pose observations and line/wall
// sightings; getPose() reads the estimate. On request every tick hands a frame to
// a JSON-lines recorder. The service never enters the interpreter; it logs only
// a tick that failed (at most once a second).
//
// This class is compiled into the module that owns the thread manager it uses,
// so each module runs its tick threads under its own manager.
class Localization {
 public:
  using Particle = localization::Particle;

  // While no recorded frame takes them (the tick thread is stopped), sightings
  // observed during a recording are kept up to this many; older ones are dropped.
  static constexpr std::size_t kMaxPendingSurfaceMeasurements = 10000;

  // Starts the tick thread; a failure to start propagates.
  Localization(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config,
               std::optional<map::WorldMap> tableMap);
  // Stops the tick thread, then the recorder (which writes what is queued).
  ~Localization();
  Localization(const Localization&) = delete;
  Localization& operator=(const Localization&) = delete;

  // Idempotent; start, stop and destruction are serialised with each other.
  void start();
  void stop();

  foundation::Pose getPose() const;
  // Applies the observation; then, with an odometry source, re-reads the
  // odometry so the next tick measures its delta from now (a reading that is
  // not finite is passed over). A throwing read propagates after the
  // observation was applied.
  void observe(const Observation& observation);
  // Replaces the recording: closes the installed one, then opens the new one
  // (installed even when it failed to open); true when the new one is open.
  // Never throws for file problems.
  bool enableRecording(RecorderConfig config);

  // Number of sightings waiting for the next recorded frame.
  std::size_t pendingSurfaceMeasurementCount() const;

 private:
  void tickLoop(threading::compat::stop_token token);
  // One tick under the mutex; a failure skips that tick only and is reported.
  void runTick(const foundation::Pose& odometryPose);
  void reportTickFailure(const char* what) noexcept;
  void tickLocked(const foundation::Pose& odometryPose);
  void handOffFrameLocked();

  std::shared_ptr<odometry::IOdometry> odometry_;
  LocalizationConfig config_;
  mutable FairMutex mutex_;  // served in order, so overrunning ticks cannot starve callers
  ParticleFilter filter_;  // estimate, last odometry pose and delta, particles, rng, map
  bool initialized_ = false;
  std::mutex recordingSwitchMutex_;  // serialises enableRecording; taken before mutex_
  std::unique_ptr<LocalizationRecorder> recorder_;
  std::vector<Observation::SurfaceMeasurement> pendingSurfaceMeasurements_;
  std::optional<foundation::Pose> pendingObservationPose_;
  std::optional<Eigen::Vector3d> pendingObservationSigma_;
  bool observedSinceFrame_ = false;
  ReportThrottle tickFailureReports_;  // tick thread only
  std::mutex lifecycleMutex_;  // serialises start, stop and destruction
  threading::DaemonHandle daemon_;

  // Every live service is listed, so that a forked child can make the two
  // switch locks anew: a parent's thread inside start, stop or enableRecording
  // (which run without the interpreter lock) may hold one at the fork, and
  // never comes along to let go of it. Registered when the module loads.
  class LiveEntry {
   public:
    explicit LiveEntry(Localization* service);
    ~LiveEntry();
    LiveEntry(const LiveEntry&) = delete;
    LiveEntry& operator=(const LiveEntry&) = delete;

   private:
    Localization* service_;
  };
  static void holdLiveListForFork();
  static void releaseLiveListInParent();
  static void renewSwitchLocksInChild();
  static const int forkHandlersRegistered_;
  LiveEntry liveEntry_{this};  // listed while the constructor and destructor bodies run
};

}  // namespace libtvo::localization
