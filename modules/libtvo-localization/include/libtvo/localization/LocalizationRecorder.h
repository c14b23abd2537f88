#pragma once

#include <libtvo/foundation/ForkGeneration.h>
#include <libtvo/foundation/types.h>
#include <libtvo/localization/Observation.h>
#include <libtvo/localization/Particle.h>
#include <libtvo/localization/RecorderConfig.h>

#include <Eigen/Core>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace libtvo::threading::compat {
class stop_token;
}  // namespace libtvo::threading::compat

namespace libtvo::localization {

// Writes the state of a localization service to a JSON-lines file: one header
// line, then one line per recorded tick. The tick thread only queues frames; the
// recorder's own writer thread formats and writes them, so file output never
// delays the filter. Problems are reported on standard error, never by exception.
class LocalizationRecorder {
 public:
  // One tick's state, moved into the queue by the service.
  struct FrameInput {
    foundation::Pose pose{};
    Eigen::Vector3d sigma = Eigen::Vector3d::Zero();
    std::optional<foundation::Pose> odom_delta;
    std::vector<Particle> particles;
    std::vector<Observation::SurfaceMeasurement> observations;
    std::optional<foundation::Pose> observation_pose;
    std::optional<Eigen::Vector3d> observation_sigma;
    bool resampled = false;
  };

  // Besides the frame bound of its configuration, the queue holds frames of
  // at most this many particles in all (48 MiB; sixteen times what the frame
  // bound needs at the default 128 particles), so a large set cannot fill the
  // memory while the writer falls behind.
  static constexpr std::size_t kMaxQueuedParticles = std::size_t{1} << 21;

  // Opens the file, writes the header and starts the writer; a file problem
  // leaves the recorder closed (with a notice) instead of throwing. Another
  // open recording of this process that writes the same regular file, under
  // any name, is stopped first (with a notice), since the truncation would
  // otherwise meet its later writes.
  explicit LocalizationRecorder(RecorderConfig config);
  ~LocalizationRecorder();
  LocalizationRecorder(const LocalizationRecorder&) = delete;
  LocalizationRecorder& operator=(const LocalizationRecorder&) = delete;

  // A regular file, by device and inode.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  // False in a forked child for a recording its parent opened: that one is
  // the parent's, and the child never writes it.
  bool isOpen() const { return open_.load(std::memory_order_acquire) && !inherited(); }
  // Queues the frame when it is due by the stride (or forced); true when queued.
  // Called from one thread at a time (the service's tick, under its mutex).
  bool recordFrame(FrameInput frame, bool force);
  // Drains the queue, flushes and closes; true for the call that did so. Later
  // calls, and calls while another thread stops it, return once it is closed.
  // In a forked child, a recording opened by the parent is only let go: its
  // writer is not in the child, and its queued frames and buffered output are
  // the parent's to write, so nothing is joined, flushed or written (false).
  bool stop();

  // The configuration after its corrections, and every how many offered frames one is written.
  const RecorderConfig& config() const { return config_; }
  // Of the file as it was opened; empty when it did not open or is no regular file.
  const std::optional<FileIdentity>& fileIdentity() const { return fileIdentity_; }
  std::uint32_t stride() const { return stride_; }

  // Stops every recording this process opened and still has open; run once at
  // process exit so that no writer thread outlives the program and queued
  // frames reach the file. A forked child starts with none of its parent's.
  static void stopAllOpen();

 private:
  void reportOpenFailure(int error) const;
  void writeHeader();
  std::string serializeFrame(const FrameInput& frame, std::uint64_t tNs) const;
  void writerLoop(threading::compat::stop_token token);
  // Formats and writes one frame; flushes every flush_every_frames frames.
  void writeFrame(const FrameInput& frame, std::size_t& sinceFlush);
  // After a write error: one notice, and no more frames are accepted or written.
  bool checkStream();
  bool stopRequested(const threading::compat::stop_token& token) const;
  // This object was made by another process: a forked child's copy.
  bool inherited() const { return ownerGeneration_ != foundation::forkGeneration(); }
  // Lets go of a parent's recording in a forked child; see stop().
  void abandonInherited();

  // What the writer thread shares with the other threads. A forked child's copy
  // of it is the parent's: its locks may be held and its signal waited on by
  // threads the child does not have (destroying such a condition variable
  // would wait for them for ever), and its queue and stream buffer hold the
  // parent's frames. A child therefore never touches it and never frees it.
  struct Channel {
    std::mutex stopMutex;  // taken before queueMutex
    std::mutex queueMutex;
    std::condition_variable queueSignal;
    std::deque<FrameInput> queue;
    std::size_t queuedParticles = 0;
    std::uint64_t droppedFrames = 0;
    std::ofstream output;
    std::shared_ptr<std::atomic<bool>> writerStop;
    std::thread writer;
  };

  RecorderConfig config_;
  const std::uint64_t ownerGeneration_;  // the fork generation of the process that made it
  std::uint64_t startedAtUnixNs_ = 0;
  std::uint64_t offeredFrames_ = 0;
  std::uint32_t stride_ = 1;
  std::optional<FileIdentity> fileIdentity_;
  std::atomic<bool> open_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoned_{false};
  bool writeFailed_ = false;  // writer thread only (and stop, after the join)
  std::unique_ptr<Channel> channel_ = std::make_unique<Channel>();
};

}  // namespace libtvo::localization
