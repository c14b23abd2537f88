#include <libtvo/localization/LocalizationRecorder.h>

#include <libtvo/foundation/NoDestructor.h>
#include <libtvo/threading/ThreadManager.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

namespace libtvo::localization {

namespace {

constexpr const char* kNoticePrefix = "[localization::Recorder] ";
constexpr std::size_t kDefaultMaxQueuedFrames = 1024;
constexpr std::size_t kDefaultFlushEveryFrames = 32;
constexpr double kDefaultRecordHz = 20.0;
constexpr double kDefaultTickHz = 100.0;
constexpr std::size_t kReservedCharsPerParticle = 96;
constexpr std::size_t kReservedCharsPerFrame = 512;
constexpr const char* kUnits = R"({"position":"m","heading":"rad","sensor_offset":"cm"})";
constexpr const char* kWriterStartFailed = "thread constructor failed";

// The system refused the writer thread; the text matches the thread manager's.
class WriterStartError : public std::system_error {
 public:
  explicit WriterStartError(std::error_code code) : std::system_error(code) {}
  const char* what() const noexcept override { return kWriterStartFailed; }
};

void notice(const std::string& text) {
  std::cerr << kNoticePrefix << text << '\n' << std::flush;
}

bool positiveFinite(double value) {
  return std::isfinite(value) && value > 0.0;
}

std::uint32_t strideFor(double tickHz, double recordHz) {
  const double ratio = tickHz / recordHz;
  if (!(ratio > 1.0)) {
    return 1;
  }
  const double stride = std::ceil(ratio);
  constexpr auto kLargest = std::numeric_limits<std::uint32_t>::max();
  return stride >= static_cast<double>(kLargest) ? kLargest : static_cast<std::uint32_t>(stride);
}

// Wall-clock time at microsecond resolution, in nanoseconds.
std::uint64_t unixNanosecondsNow() {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return micros > 0 ? static_cast<std::uint64_t>(micros) * 1000u : 0u;
}

// A JSON text pasted into the header must stay on the header's one line.
std::string oneLine(std::string text, const char* whenEmpty) {
  if (text.empty()) {
    return whenEmpty;
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

void appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += '0';
    return;
  }
  char buffer[32];
  const int length = std::snprintf(buffer, sizeof buffer, "%.17g", value);
  out.append(buffer, static_cast<std::size_t>(length));
}

void appendUnsigned(std::string& out, std::uint64_t value) {
  out += std::to_string(value);
}

void appendTriple(std::string& out, double a, double b, double c) {
  out += '[';
  appendNumber(out, a);
  out += ',';
  appendNumber(out, b);
  out += ',';
  appendNumber(out, c);
  out += ']';
}

void appendPose(std::string& out, const foundation::Pose& pose) {
  appendTriple(out, pose.position.x(), pose.position.y(), pose.heading);
}

void appendVector(std::string& out, const Eigen::Vector3d& value) {
  appendTriple(out, value.x(), value.y(), value.z());
}

void appendBool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

void appendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (byte < 32) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(byte));
          out += buffer;
        } else {
          out += character;
        }
    }
  }
  out += '"';
}

// The regular file a path names, whichever path names it: links and other
// names of one file give the same identity. Empty when there is none. Devices
// and pipes are left out: they keep no content that a truncation or a second
// writer's offset could spoil, and several recordings may share /dev/null.
std::optional<LocalizationRecorder::FileIdentity> regularFileIdentityOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return LocalizationRecorder::FileIdentity{status.st_dev, status.st_ino};
}

// Recordings that are open, so that process exit can close them and a new
// recording can close those that write the file it is about to truncate.
class OpenRecordings {
 public:
  // Held while a recording opens its file, so that two recordings of this
  // process never open one file at the same time.
  std::unique_lock<std::mutex> beginOpening() { return std::unique_lock(openingMutex_); }

  void add(LocalizationRecorder* recorder) {
    std::lock_guard lock(mutex_);
    // Once per process; a forked child keeps its parent's hook, which then
    // stops the child's own recordings.
    static std::atomic<bool> exitHookInstalled{false};
    if (!exitHookInstalled.exchange(true)) {
      std::atexit([] { LocalizationRecorder::stopAllOpen(); });
    }
    recorders_.push_back(recorder);
  }
  void remove(LocalizationRecorder* recorder) {
    std::lock_guard lock(mutex_);
    std::erase(recorders_, recorder);
  }
  // Holding the lock while stopping keeps a concurrently destroyed recorder
  // alive until its stop here has finished (its destructor removes it first).
  void stopAll() {
    std::lock_guard lock(mutex_);
    for (LocalizationRecorder* recorder : recorders_) {
      recorder->stop();
    }
    recorders_.clear();
  }
  // Stops (drains, flushes, closes) every recording that writes `file`, with
  // a notice for each one this call ended, naming the path that takes over.
  void stopRecordingsOf(const LocalizationRecorder::FileIdentity& file, const std::string& takenBy) {
    std::lock_guard lock(mutex_);
    std::erase_if(recorders_, [&](LocalizationRecorder* recorder) {
      if (recorder->fileIdentity() != file) {
        return false;
      }
      if (recorder->stop()) {
        notice("stopped the recording to '" + recorder->config().path + "': a new recording to '" + takenBy +
               "' opens the same file");
      }
      return true;
    });
  }

 private:
  std::mutex openingMutex_;
  std::mutex mutex_;
  std::vector<LocalizationRecorder*> recorders_;
};

std::unique_ptr<OpenRecordings>& currentOpenRecordings() {
  static foundation::NoDestructor<std::unique_ptr<OpenRecordings>> current(std::make_unique<OpenRecordings>());
  return *current;
}

// A forked child starts with an empty registry: the recordings it inherits are
// its parent's, and the parent's threads may have held the registry's locks at
// the fork. The old registry is left untouched, never freed.
void startAfreshInForkedChild() {
  std::unique_ptr<OpenRecordings>& current = currentOpenRecordings();
  (void)current.release();
  current = std::make_unique<OpenRecordings>();
}

// Installed when the library loads, never during a first use that a fork could
// split; the registry exists before the handler that replaces it.
[[maybe_unused]] const bool forkHandlerInstalled =
    (currentOpenRecordings(), ::pthread_atfork(nullptr, nullptr, startAfreshInForkedChild) == 0);

OpenRecordings& openRecordings() { return *currentOpenRecordings(); }

}  // namespace

LocalizationRecorder::LocalizationRecorder(RecorderConfig config)
    : config_(std::move(config)), ownerGeneration_(foundation::forkGeneration()) {
  if (config_.max_queued_frames == 0) {
    config_.max_queued_frames = kDefaultMaxQueuedFrames;
  }
  if (config_.flush_every_frames == 0) {
    config_.flush_every_frames = kDefaultFlushEveryFrames;
  }
  if (!positiveFinite(config_.record_hz)) {
    config_.record_hz = kDefaultRecordHz;
  }
  if (!positiveFinite(config_.tick_hz)) {
    config_.tick_hz = kDefaultTickHz;
  }
  stride_ = strideFor(config_.tick_hz, config_.record_hz);

  // The system reads a path only up to its first NUL byte: such a path would
  // name another file, so it is refused like one that does not open.
  if (config_.path.find('\0') != std::string::npos) {
    reportOpenFailure(EINVAL);
    return;
  }
  // A missing directory is created; when that fails, the open below says why.
  try {
    const std::filesystem::path parent = std::filesystem::path(config_.path).parent_path();
    if (!parent.empty()) {
      std::error_code ignored;
      std::filesystem::create_directories(parent, ignored);
    }
  } catch (...) {
  }

  // Another recording of this process that writes the same file would go on
  // writing at its own offset into the truncated file: it is closed first, as
  // a service closes its own previous recording.
  OpenRecordings& recordings = openRecordings();
  const std::unique_lock opening = recordings.beginOpening();
  if (const std::optional<FileIdentity> existing = regularFileIdentityOf(config_.path)) {
    recordings.stopRecordingsOf(*existing, config_.path);
  }
  errno = 0;
  Channel& channel = *channel_;
  channel.output.open(config_.path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!channel.output.is_open()) {
    reportOpenFailure(errno);
    return;
  }
  fileIdentity_ = regularFileIdentityOf(config_.path);
  startedAtUnixNs_ = unixNanosecondsNow();
  writeHeader();
  // Flushed here, so that a header the file cannot take shows now, not later.
  channel.output.flush();
  if (!channel.output.good()) {
    notice("failed to write header to '" + config_.path + "'");
    channel.output.close();
    return;
  }
  open_.store(true, std::memory_order_release);
  channel.writerStop = std::make_shared<std::atomic<bool>>(false);
  try {
    channel.writer = std::thread([this, token = threading::compat::stop_token(channel.writerStop)] { writerLoop(token); });
  } catch (const std::system_error& error) {
    throw WriterStartError(error.code());
  }
  recordings.add(this);
}

void LocalizationRecorder::reportOpenFailure(int error) const {
  notice("failed to open '" + config_.path + "': " + std::strerror(error));
}

LocalizationRecorder::~LocalizationRecorder() {
  if (inherited()) {
    abandonInherited();
    return;
  }
  openRecordings().remove(this);
  stop();
}

void LocalizationRecorder::abandonInherited() {
  if (abandoned_.exchange(true)) {
    return;
  }
  open_.store(false, std::memory_order_release);
  stopping_.store(true, std::memory_order_release);
  // The parent's: left as it is, and never freed (see Channel).
  (void)channel_.release();
}

void LocalizationRecorder::stopAllOpen() {
  openRecordings().stopAll();
}

bool LocalizationRecorder::recordFrame(FrameInput frame, bool force) {
  if (!isOpen() || stopping_.load(std::memory_order_acquire)) {
    return false;
  }
  const std::uint64_t offered = offeredFrames_++;
  if (!force && offered % stride_ != 0) {
    return false;
  }
  Channel& channel = *channel_;
  {
    std::lock_guard lock(channel.queueMutex);
    // A recording stopped from another thread (another recording took its
    // file) may already have written its last frame.
    if (stopping_.load(std::memory_order_acquire)) {
      return false;
    }
    // Bounded by frames and by the particles they hold; a frame larger than
    // the whole particle budget is queued alone.
    const std::size_t particles = frame.particles.size();
    while (!channel.queue.empty() && (channel.queue.size() >= config_.max_queued_frames ||
                                      channel.queuedParticles + particles > kMaxQueuedParticles)) {
      channel.queuedParticles -= channel.queue.front().particles.size();
      channel.queue.pop_front();
      ++channel.droppedFrames;
    }
    channel.queue.push_back(std::move(frame));
    channel.queuedParticles += particles;
  }
  channel.queueSignal.notify_one();
  return true;
}

bool LocalizationRecorder::stop() {
  if (inherited()) {
    abandonInherited();
    return false;
  }
  Channel& channel = *channel_;
  // A second caller waits until the first has closed the file.
  std::lock_guard stopping(channel.stopMutex);
  if (stopping_.load(std::memory_order_acquire)) {
    return false;
  }
  stopping_.store(true, std::memory_order_release);
  // Taking the queue lock between setting a flag and waking the writer means the
  // writer is either before its check or already waiting: no wake-up is lost.
  { std::lock_guard lock(channel.queueMutex); }
  channel.queueSignal.notify_all();
  if (channel.writer.joinable()) {
    channel.writerStop->store(true, std::memory_order_release);
    { std::lock_guard lock(channel.queueMutex); }
    channel.queueSignal.notify_all();
    channel.writer.join();
  }
  if (channel.output.is_open()) {
    channel.output.flush();
    channel.output.close();
  }
  open_.store(false, std::memory_order_release);
  return true;
}

bool LocalizationRecorder::stopRequested(const threading::compat::stop_token& token) const {
  return token.stop_requested() || stopping_.load(std::memory_order_acquire);
}

bool LocalizationRecorder::checkStream() {
  if (writeFailed_) {
    return false;
  }
  if (channel_->output.good()) {
    return true;
  }
  writeFailed_ = true;
  open_.store(false, std::memory_order_release);
  notice("write failed for '" + config_.path + "'");
  return false;
}

void LocalizationRecorder::writeFrame(const FrameInput& frame, std::size_t& sinceFlush) {
  if (writeFailed_) {
    return;
  }
  const std::uint64_t now = unixNanosecondsNow();
  const std::uint64_t tNs = now > startedAtUnixNs_ ? now - startedAtUnixNs_ : 0;
  const std::string line = serializeFrame(frame, tNs);
  std::ofstream& output = channel_->output;
  output.write(line.data(), static_cast<std::streamsize>(line.size()));
  if (++sinceFlush >= config_.flush_every_frames) {
    output.flush();
    sinceFlush = 0;
  }
  checkStream();
}

void LocalizationRecorder::writerLoop(threading::compat::stop_token token) {
  Channel& channel = *channel_;
  std::size_t sinceFlush = 0;
  for (;;) {
    std::optional<FrameInput> frame;
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(channel.queueMutex);
      while (channel.queue.empty() && !stopRequested(token)) {
        channel.queueSignal.wait(lock);
      }
      if (!channel.queue.empty()) {
        frame.emplace(std::move(channel.queue.front()));
        channel.queue.pop_front();
        channel.queuedParticles -= frame->particles.size();
      }
      dropped = std::exchange(channel.droppedFrames, 0);
    }
    if (dropped != 0) {
      notice("queue overflow: dropped " + std::to_string(dropped) + " frame(s)");
    }
    if (frame) {
      writeFrame(*frame, sinceFlush);
    }
    if (stopRequested(token)) {
      break;
    }
  }

  std::lock_guard lock(channel.queueMutex);
  while (!channel.queue.empty()) {
    writeFrame(channel.queue.front(), sinceFlush);
    channel.queue.pop_front();
  }
  channel.queuedParticles = 0;
  if (const std::uint64_t dropped = std::exchange(channel.droppedFrames, 0); dropped != 0) {
    notice("queue overflow: dropped " + std::to_string(dropped) + " frame(s)");
  }
  if (!writeFailed_) {
    channel.output.flush();
    checkStream();
  }
}

void LocalizationRecorder::writeHeader() {
  std::string line;
  line.reserve(kReservedCharsPerFrame + config_.robot_json.size() + config_.sensors_json.size() +
               config_.table_map_json.size() + config_.notes.size());
  line += R"({"kind":"header","format_version":1,"started_at_unix_ns":)";
  appendUnsigned(line, startedAtUnixNs_);
  line += R"(,"tick_hz":)";
  appendNumber(line, config_.tick_hz);
  line += R"(,"record_hz":)";
  appendNumber(line, config_.record_hz);
  line += R"(,"particle_count":)";
  line += std::to_string(config_.particle_count_hint);
  line += R"(,"units":)";
  line += kUnits;
  line += R"(,"robot":)";
  line += oneLine(config_.robot_json, "null");
  line += R"(,"sensors":)";
  line += oneLine(config_.sensors_json, "[]");
  line += R"(,"table_map":)";
  line += oneLine(config_.table_map_json, "null");
  line += R"(,"notes":)";
  appendJsonString(line, config_.notes);
  line += "}\n";
  channel_->output.write(line.data(), static_cast<std::streamsize>(line.size()));
}

std::string LocalizationRecorder::serializeFrame(const FrameInput& frame, std::uint64_t tNs) const {
  std::string line;
  line.reserve(kReservedCharsPerFrame + kReservedCharsPerParticle * frame.particles.size() +
               kReservedCharsPerFrame * frame.observations.size());
  line += R"({"kind":"frame","t_ns":)";
  appendUnsigned(line, tNs);
  line += R"(,"pose":)";
  appendPose(line, frame.pose);
  line += R"(,"sigma":)";
  appendVector(line, frame.sigma);
  line += R"(,"odom_delta":)";
  if (frame.odom_delta) {
    appendPose(line, *frame.odom_delta);
  } else {
    line += "[]";
  }
  line += R"(,"particles":[)";
  for (std::size_t i = 0; i < frame.particles.size(); ++i) {
    const Particle& particle = frame.particles[i];
    if (i != 0) {
      line += ',';
    }
    line += '[';
    appendNumber(line, particle.pose.position.x());
    line += ',';
    appendNumber(line, particle.pose.position.y());
    line += ',';
    appendNumber(line, particle.pose.heading);
    line += ',';
    appendNumber(line, particle.weight);
    line += ']';
  }
  line += R"(],"observations":[)";
  for (std::size_t i = 0; i < frame.observations.size(); ++i) {
    const Observation::SurfaceMeasurement& measurement = frame.observations[i];
    if (i != 0) {
      line += ',';
    }
    line += R"({"surface_kind":)";
    line += measurement.kind == Observation::SurfaceKind::LINE ? R"("line")" : R"("wall")";
    line += R"(,"detected":)";
    appendBool(line, measurement.detected);
    line += R"(,"sensor_offset_cm":[)";
    appendNumber(line, measurement.sensor.forward_cm);
    line += ',';
    appendNumber(line, measurement.sensor.strafe_cm);
    line += R"(],"sigma_cm":)";
    appendNumber(line, measurement.sigma_cm);
    line += R"(,"measured_distance_cm":null,"pose":)";
    if (frame.observation_pose) {
      appendPose(line, *frame.observation_pose);
    } else {
      line += "null";
    }
    line += R"(,"pose_sigma":)";
    if (frame.observation_sigma) {
      appendVector(line, *frame.observation_sigma);
    } else {
      line += "null";
    }
    line += '}';
  }
  line += R"(],"resampled":)";
  appendBool(line, frame.resampled);
  line += "}\n";
  return line;
}

}  // namespace libtvo::localization
