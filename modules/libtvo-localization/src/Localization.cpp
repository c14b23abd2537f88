#include <libtvo/localization/Localization.h>

#include <libtvo/foundation/NoDestructor.h>
#include <libtvo/foundation/log.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace libtvo::localization {

namespace {

using foundation::Pose;

constexpr const char* kLogSource = "modules/libtvo-localization/src/Localization";
constexpr const char* kDaemonName = "localization";
constexpr std::chrono::seconds kTickFailureReportInterval{1};
constexpr std::chrono::milliseconds kStopPollInterval{50};
constexpr float kResetAwayFromOrigin = 0.001f;  // previous pose counts as away from the origin
constexpr float kResetAtOrigin = 1e-4f;         // new pose counts as at the origin
constexpr float kJumpMetres = 0.5f;             // larger position changes are re-bases, not motion

// The odometry went back to its origin although the previous pose was away from it.
bool isReset(const Pose& previous, const Pose& current) {
  const bool wasAway = previous.position.norm() > kResetAwayFromOrigin ||
                       std::abs(previous.heading) > kResetAwayFromOrigin;
  return wasAway && current.position.norm() < kResetAtOrigin && std::abs(current.heading) < kResetAtOrigin;
}

bool isJump(const Pose& previous, const Pose& current) {
  return (current.position - previous.position).norm() > kJumpMetres;
}

// Sleeps until `deadline` in slices, so that a stop is seen within one slice
// however long the tick period.
void sleepUntil(std::chrono::steady_clock::time_point deadline, const threading::compat::stop_token& token) {
  using Clock = std::chrono::steady_clock;
  for (Clock::time_point now = Clock::now(); now < deadline && !token.stop_requested(); now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kStopPollInterval));
  }
}

struct LiveServices {
  std::mutex mutex;
  std::vector<Localization*> all;
};

LiveServices& liveServices() {
  static foundation::NoDestructor<LiveServices> live;
  return *live;
}

}  // namespace

Localization::LiveEntry::LiveEntry(Localization* service) : service_(service) {
  LiveServices& live = liveServices();
  const std::lock_guard lock(live.mutex);
  live.all.push_back(service_);
}

Localization::LiveEntry::~LiveEntry() {
  LiveServices& live = liveServices();
  const std::lock_guard lock(live.mutex);
  std::erase(live.all, service_);
}

// The list's lock is held only to add or remove one entry, so the forking
// thread waits briefly.
void Localization::holdLiveListForFork() { liveServices().mutex.lock(); }

void Localization::releaseLiveListInParent() { liveServices().mutex.unlock(); }

// The child has only the forking thread, so nothing else can hold or wait for
// these locks there. The old ones are not destroyed: a parent's thread may
// have held them.
void Localization::renewSwitchLocksInChild() {
  LiveServices& live = liveServices();
  for (Localization* service : live.all) {
    std::construct_at(&service->lifecycleMutex_);
    std::construct_at(&service->recordingSwitchMutex_);
  }
  live.mutex.unlock();
}

// At module load, never during a first use that a fork could split. The list
// exists before the handlers do.
const int Localization::forkHandlersRegistered_ =
    (liveServices(), ::pthread_atfork(&Localization::holdLiveListForFork, &Localization::releaseLiveListInParent,
                                      &Localization::renewSwitchLocksInChild));

Localization::Localization(std::shared_ptr<odometry::IOdometry> odometry, LocalizationConfig config,
                           std::optional<map::WorldMap> tableMap)
    : odometry_(std::move(odometry)),
      config_(config),
      filter_(config, std::move(tableMap)),
      tickFailureReports_(kTickFailureReportInterval) {
  start();
}

// Once the tick thread is stopped no other thread touches the service, so the
// recorder is taken without the lock. That matters in a forked child: a tick
// thread of the parent may have held the lock at the fork, and it never comes
// along to release it.
Localization::~Localization() {
  stop();
  if (recorder_) {
    recorder_->stop();
  }
}

void Localization::start() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (daemon_.active()) {
    return;
  }
  daemon_ = threading::ThreadManager::instance().add_daemon(
      kDaemonName, [this](threading::compat::stop_token token) { tickLoop(std::move(token)); });
}

void Localization::stop() {
  std::lock_guard lifecycle(lifecycleMutex_);
  daemon_.reset();
}

Pose Localization::getPose() const {
  std::lock_guard lock(mutex_);
  return filter_.estimate();
}

std::size_t Localization::pendingSurfaceMeasurementCount() const {
  std::lock_guard lock(mutex_);
  return pendingSurfaceMeasurements_.size();
}

void Localization::tickLoop(threading::compat::stop_token token) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::nanoseconds period(static_cast<std::int64_t>(config_.tick_period_ms) * 1'000'000);
  Clock::time_point next = Clock::now();
  while (!token.stop_requested()) {
    if (odometry_) {
      std::optional<Pose> odometryPose;
      try {
        odometryPose = odometry_->getPose();
      } catch (...) {
        // The odometry may refuse a read for a while (speed mode); this tick is
        // skipped and the next one tries again.
      }
      // A pose that is not finite carries no motion: the tick is skipped like a
      // refused read, so the filter keeps the last good pose to measure from.
      if (odometryPose && isFinitePose(*odometryPose)) {
        runTick(*odometryPose);
      }
    }
    next = std::max(next + period, Clock::now());
    sleepUntil(next, token);
  }
}

// A tick can fail (memory for seeding the set or for a recorded frame): that
// tick is skipped and the next one tries again, as after a refused read. What
// the failed tick changed stays consistent: the set is seeded again until it
// succeeds, and a frame that was not queued is simply not recorded.
void Localization::runTick(const Pose& odometryPose) {
  try {
    std::lock_guard lock(mutex_);
    tickLocked(odometryPose);
    handOffFrameLocked();
  } catch (const std::exception& failure) {
    reportTickFailure(failure.what());
  } catch (...) {
    reportTickFailure("unknown exception");
  }
}

// The report itself may fail for the reason the tick failed (no memory left to
// format it); the tick stays skipped and the thread goes on without it.
void Localization::reportTickFailure(const char* what) noexcept {
  const std::optional<std::uint64_t> heldBack = tickFailureReports_.due(std::chrono::steady_clock::now());
  if (!heldBack) {
    return;
  }
  try {
    if (*heldBack == 0) {
      log::error(kLogSource, "Localization tick failed and was skipped: {}", what);
    } else {
      log::error(kLogSource,
                 "Localization tick failed and was skipped: {} ({} more failed ticks since the last report)", what,
                 *heldBack);
    }
  } catch (...) {
  }
}

void Localization::tickLocked(const Pose& odometryPose) {
  if (!initialized_) {
    filter_.setLastOdometryPose(odometryPose);
    filter_.initializeLocked(odometryPose);
    initialized_ = true;
    return;
  }
  const Pose& previous = filter_.lastOdometryPose();
  if (isReset(previous, odometryPose) || isJump(previous, odometryPose)) {
    filter_.setLastOdometryPose(odometryPose);
    return;
  }
  Pose delta;
  delta.position.x() = odometryPose.position.x() - previous.position.x();
  delta.position.y() = odometryPose.position.y() - previous.position.y();
  delta.position.z() = 0.0f;
  delta.heading = wrapAngle(odometryPose.heading - previous.heading);
  // Headings far outside one turn can overflow their single-precision
  // difference; such a change cannot be measured, so it re-bases like a jump.
  if (isFinitePose(delta)) {
    filter_.predictLocked(delta);
  }
  filter_.setLastOdometryPose(odometryPose);
}

void Localization::handOffFrameLocked() {
  if (!recorder_ || !recorder_->isOpen()) {
    return;
  }
  LocalizationRecorder::FrameInput frame;
  frame.pose = filter_.estimate();
  frame.sigma = filter_.spread();
  frame.odom_delta = filter_.lastOdometryDelta();
  frame.particles = filter_.particles();
  frame.observations = std::move(pendingSurfaceMeasurements_);
  pendingSurfaceMeasurements_.clear();
  frame.observation_pose = std::exchange(pendingObservationPose_, std::nullopt);
  frame.observation_sigma = std::exchange(pendingObservationSigma_, std::nullopt);
  frame.resampled = filter_.resampledSinceFrame();
  const bool observed = observedSinceFrame_;
  observedSinceFrame_ = false;
  filter_.clearResampledSinceFrame();
  const bool force = observed || frame.resampled;
  recorder_->recordFrame(std::move(frame), force);
}

void Localization::observe(const Observation& observation) {
  std::lock_guard lock(mutex_);
  if (!initialized_) {
    filter_.initializeLocked(filter_.seedPoseFor(observation.pose));
  }
  if (recorder_ && recorder_->isOpen()) {
    auto& pending = pendingSurfaceMeasurements_;
    pending.insert(pending.end(), observation.surface_measurements.begin(), observation.surface_measurements.end());
    if (pending.size() > kMaxPendingSurfaceMeasurements) {
      const auto excess = static_cast<std::ptrdiff_t>(pending.size() - kMaxPendingSurfaceMeasurements);
      pending.erase(pending.begin(), pending.begin() + excess);
    }
    pendingObservationPose_ = observation.pose;
    pendingObservationSigma_ = observation.sigma;
    observedSinceFrame_ = true;
  }
  filter_.integrateObservationLocked(observation);
  if (odometry_) {
    // A reading that is not finite is not taken, as on the tick thread.
    const Pose odometryPose = odometry_->getPose();
    if (isFinitePose(odometryPose)) {
      filter_.setLastOdometryPose(odometryPose);
      initialized_ = true;
    }
  }
}

// The installed recording is closed before the new one opens its file: the two
// may name the same file, whose truncation must not meet the old recorder's
// last writes. Switches run one at a time for the same reason.
bool Localization::enableRecording(RecorderConfig config) {
  std::lock_guard switching(recordingSwitchMutex_);
  std::unique_ptr<LocalizationRecorder> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(recorder_);
  }
  if (previous) {
    previous->stop();
    previous.reset();
  }
  auto recorder = std::make_unique<LocalizationRecorder>(std::move(config));
  const bool open = recorder->isOpen();
  std::lock_guard lock(mutex_);
  recorder_ = std::move(recorder);
  return open;
}

}  // namespace libtvo::localization
