#include <libtvo/calibration/CalibrationStore.h>

#include "BlockYamlWriter.h"

#include <libtvo/foundation/log.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace libtvo::calibration_store {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogSource = "modules/libtvo-calibration-store/src/CalibrationStore";
constexpr const char* kFilePath = "./tarvio.calibration.yml";
constexpr const char* kRootKey = "root";
constexpr const char* kWhiteKey = "white_tresh";
constexpr const char* kBlackKey = "black_tresh";
constexpr const char* kLegacySet = "default";
constexpr const char* kWriteFailure = "Cannot write the calibration file '{}': {}";
constexpr const char* kNoReadBack = "its new content would not read back ({})";
constexpr const char* kSetNotReadBack = "the set \"{}\" is not found with both thresholds";
constexpr const char* kValuesNotReadBack = "the set \"{}\" reads back as white {} and black {}, not {} and {}";
constexpr int kMaxLinkHops = 40;
constexpr int kTemporaryNameAttempts = 100;

// ---- reading and shaping the document -------------------------------------

bool isAbsent(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

// Something exists at the path and it has content. A path that exists but
// cannot be sized (a directory, no permission) throws the file-system error.
bool hasContent(const fs::path& path) {
  std::error_code ignored;
  if (fs::status(path, ignored).type() == fs::file_type::not_found) {
    return false;
  }
  return fs::file_size(path) > 0;
}

// The parsed file; a null node when it is missing or empty.
YAML::Node loadDocument(const fs::path& path) {
  if (!hasContent(path)) {
    return YAML::Node(YAML::NodeType::Null);
  }
  return YAML::LoadFile(path.string());
}

// A node that is present must be a mapping. yaml-cpp would otherwise turn a
// sequence silently into a mapping on the first write, losing its items.
void requireMapping(const YAML::Node& node, std::string_view what) {
  if (!isAbsent(node) && !node.IsMap()) {
    throw YAML::RepresentationException(node.Mark(),
                                        fmt::format("calibration file: {} is not a mapping", what));
  }
}

// The kind mapping of a loaded document, or an absent node. Read-only walk: a
// const node never inserts the keys it looks up.
YAML::Node findKind(const YAML::Node& document, CalibrationType type) {
  requireMapping(document, "the document");
  if (isAbsent(document)) {
    return YAML::Node();
  }
  const YAML::Node root = document[kRootKey];
  requireMapping(root, fmt::format("\"{}\"", kRootKey));
  if (isAbsent(root)) {
    return YAML::Node();
  }
  const YAML::Node kind = root[calibrationTypeKey(type)];
  requireMapping(kind, fmt::format("\"{}\"", calibrationTypeKey(type)));
  return kind;
}

// Older files kept one pair of thresholds straight under the kind; that pair
// belongs to the set "default".
void migrateLegacyLayout(YAML::Node kind) {
  if (!kind.IsMap()) {
    return;
  }
  const YAML::Node& view = kind;
  const YAML::Node white = view[kWhiteKey];
  const YAML::Node black = view[kBlackKey];
  if (!white.IsDefined() || !black.IsDefined() || !white.IsScalar()) {
    return;
  }
  const float whiteValue = white.as<float>();
  const float blackValue = black.as<float>();
  kind.remove(kWhiteKey);
  kind.remove(kBlackKey);
  kind[kLegacySet][kWhiteKey] = whiteValue;
  kind[kLegacySet][kBlackKey] = blackValue;
}

// The kind mapping of a document with the legacy layout migrated in memory, or
// absent.
YAML::Node readKind(const YAML::Node& document, CalibrationType type) {
  YAML::Node kind = findKind(document, type);
  if (!isAbsent(kind)) {
    migrateLegacyLayout(kind);
  }
  return kind;
}

YAML::Node loadKind(const fs::path& path, CalibrationType type) { return readKind(loadDocument(path), type); }

// The child mapping under `key`, created empty when absent.
YAML::Node ensureMapping(YAML::Node parent, const std::string& key, std::string_view what) {
  const YAML::Node& view = parent;
  const YAML::Node existing = view[key];
  requireMapping(existing, what);
  if (isAbsent(existing)) {
    parent[key] = YAML::Node(YAML::NodeType::Map);
  }
  return parent[key];
}

// ---- checking the new content --------------------------------------------

// A threshold reads back as stored; NaN, which equals nothing, as NaN.
bool readsBackAs(float readBack, float stored) {
  return std::isnan(stored) ? std::isnan(readBack) : readBack == stored;
}

// Why the store, reading `text` as it reads the file, would not find the set
// with the thresholds just stored; nothing when it would. yaml-cpp writes some
// documents that it does not read again (a tagged or anchored collection as a
// key comes out as a line of its own, and the document is no longer a mapping):
// such a file would make every later read fail.
std::optional<std::string> readBackProblem(const std::string& text, CalibrationType type, const std::string& set,
                                           float white, float black) {
  try {
    const YAML::Node kind = readKind(YAML::Load(text), type);
    const YAML::Node entry = isAbsent(kind) ? YAML::Node() : kind[set];
    if (!entry.IsDefined() || !entry.IsMap() || !entry[kWhiteKey].IsDefined() || !entry[kBlackKey].IsDefined()) {
      return fmt::format(kSetNotReadBack, set);
    }
    const float whiteRead = entry[kWhiteKey].as<float>();
    const float blackRead = entry[kBlackKey].as<float>();
    if (!readsBackAs(whiteRead, white) || !readsBackAs(blackRead, black)) {
      return fmt::format(kValuesNotReadBack, set, whiteRead, blackRead, white, black);
    }
  } catch (const YAML::Exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

// ---- replacing the file ---------------------------------------------------

[[noreturn]] void throwWriteFailure(const fs::path& target, std::string_view reason) {
  throw std::runtime_error(fmt::format(kWriteFailure, target.string(), reason));
}

[[noreturn]] void throwWriteFailure(const fs::path& target, int error) {
  throwWriteFailure(target, std::strerror(error));
}

// Follows symbolic links so that the file they lead to is replaced, not the link.
fs::path resolveLinks(fs::path path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error))) {
      return path;
    }
    const fs::path target = fs::read_symlink(path, error);
    if (error) {
      throwWriteFailure(path, error.value());
    }
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  throwWriteFailure(path, ELOOP);
}

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  // Closes now; a delayed write error may show only here. 0 or an errno value.
  int close() {
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Writes all of `text` from the start of the file. 0 or an errno value.
int writeAllFromStart(int fd, std::string_view text) {
  off_t offset = 0;
  while (!text.empty()) {
    const ssize_t written = ::pwrite(fd, text.data(), text.size(), offset);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return 0;
}

// The whole content of an open file. 0 or an errno value.
int readAll(int fd, std::string& text) {
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (count == 0) {
      return 0;
    }
    text.append(buffer, static_cast<std::size_t>(count));
    offset += count;
  }
}

// Replaces the content of `fd` with `text` and flushes it. 0 or an errno value.
int overwrite(int fd, std::string_view text) {
  if (const int error = writeAllFromStart(fd, text)) {
    return error;
  }
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0 || ::fsync(fd) != 0) {
    return errno;
  }
  return 0;
}

// Rewrites the file itself, for when it cannot be replaced by a new one: its
// directory is closed to the process, or a new file could not keep its owner.
// When the write fails, the previous content is put back as far as possible.
void writeInPlace(const fs::path& target, std::string_view text) {
  const FileDescriptor file(::open(target.c_str(), O_RDWR | O_CLOEXEC));
  if (!file.isOpen()) {
    throwWriteFailure(target, errno);
  }
  std::string previous;
  if (const int error = readAll(file.get(), previous)) {
    throwWriteFailure(target, error);
  }
  if (const int error = overwrite(file.get(), text)) {
    (void)overwrite(file.get(), previous);
    throwWriteFailure(target, error);
  }
}

// A new, uniquely named file beside the target, open for writing, unless the
// directory refuses it (see error()). It is removed again unless it was moved
// into place; the process umask applies to its mode as for any new file.
class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& target) : target_(target) {
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device seed;
    std::mt19937 generator(seed());
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      fs::path candidate =
          directory / fmt::format(".{}.{}.{:08x}.tmp", target.filename().string(), ::getpid(), generator());
      file_.reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (file_.isOpen()) {
        path_ = std::move(candidate);
        return;
      }
      if (errno != EEXIST) {
        error_ = errno;
        return;
      }
    }
    error_ = EEXIST;
  }
  ~TemporaryFile() {
    file_.reset(-1);
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool isOpen() const { return file_.isOpen(); }
  // Why the file could not be created (an errno value).
  int error() const { return error_; }

  // Gives the new file the owner, group and permissions of the one it replaces;
  // false when the process may not hand it to that owner or group.
  bool takeOwnerAndMode(const struct stat& previous) {
    if (::fchown(file_.get(), previous.st_uid, previous.st_gid) != 0) {
      return false;
    }
    ::fchmod(file_.get(), previous.st_mode & 07777);
    return true;
  }

  // Writes and flushes the content, then renames the file over the target.
  void commit(std::string_view text) {
    if (const int error = writeAllFromStart(file_.get(), text)) {
      throwWriteFailure(target_, error);
    }
    if (::fsync(file_.get()) != 0) {
      throwWriteFailure(target_, errno);
    }
    if (const int error = file_.close()) {
      throwWriteFailure(target_, error);
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
      throwWriteFailure(target_, errno);
    }
    path_.clear();
  }

 private:
  fs::path target_;
  fs::path path_;
  FileDescriptor file_;
  int error_ = 0;
};

// Replaces the file with `text`: through a temporary file in the target's
// directory renamed over it, so readers see either the old file or the whole
// new one; in place where the directory or the file's owner rules that out.
// A file the process may not write is refused, even where its directory would
// allow replacing it.
void replaceFile(const fs::path& path, std::string_view text) {
  const fs::path target = resolveLinks(path);
  struct stat previous {};
  const bool exists = ::stat(target.c_str(), &previous) == 0;
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    throwWriteFailure(target, errno);
  }
  TemporaryFile file(target);
  if (!file.isOpen()) {
    const bool directoryClosed = file.error() == EACCES || file.error() == EPERM;
    if (exists && directoryClosed) {
      writeInPlace(target, text);
      return;
    }
    throwWriteFailure(target, file.error());
  }
  if (exists && !file.takeOwnerAndMode(previous)) {
    writeInPlace(target, text);
    return;
  }
  file.commit(text);
}

}  // namespace

const char* calibrationTypeKey(CalibrationType type) {
  switch (type) {
    case CalibrationType::IR:
      return "ir-calibration";
    case CalibrationType::CAM:
      return "cam-calibration";
  }
  return "unknown-calibration";
}

CalibrationStore& CalibrationStore::instance() {
  static CalibrationStore store;
  return store;
}

CalibrationStore::CalibrationStore() : path_(kFilePath) {}

bool CalibrationStore::doesFileExist() const {
  std::error_code ignored;
  return fs::status(path_, ignored).type() != fs::file_type::not_found;
}

bool CalibrationStore::hasReadings(CalibrationType type, const std::string& set) const {
  const YAML::Node kind = loadKind(path_, type);
  if (isAbsent(kind)) {
    return false;
  }
  // A missing key yields an invalid node, whose type must not be asked.
  const YAML::Node entry = kind[set];
  return entry.IsDefined() && entry.IsMap() && entry[kWhiteKey].IsDefined() && entry[kBlackKey].IsDefined();
}

std::vector<float> CalibrationStore::getReadings(CalibrationType type, const std::string& set) const {
  const YAML::Node kind = loadKind(path_, type);
  if (isAbsent(kind)) {
    return {0.0F, 0.0F};
  }
  const YAML::Node entry = kind[set];
  if (isAbsent(entry)) {
    return {0.0F, 0.0F};
  }
  const YAML::Node white = entry[kWhiteKey];
  // The stored text comes from a file: it is an argument, never the format.
  log::info(kLogSource, "{}", white.Scalar());
  return {white.as<float>(), entry[kBlackKey].as<float>()};
}

std::vector<std::string> CalibrationStore::getSetNames(CalibrationType type) const {
  const YAML::Node kind = loadKind(path_, type);
  std::vector<std::string> names;
  if (isAbsent(kind)) {
    return names;
  }
  for (const auto& item : kind) {
    if (item.second.IsMap()) {
      names.push_back(item.first.as<std::string>());
    }
  }
  return names;
}

void CalibrationStore::storeReading(float black, float white, CalibrationType type,
                                    const std::string& set) const {
  YAML::Node document = loadDocument(path_);
  requireMapping(document, "the document");
  if (isAbsent(document)) {
    document = YAML::Node(YAML::NodeType::Map);
  }
  YAML::Node root = ensureMapping(document, kRootKey, fmt::format("\"{}\"", kRootKey));
  YAML::Node kind = ensureMapping(root, calibrationTypeKey(type), fmt::format("\"{}\"", calibrationTypeKey(type)));
  migrateLegacyLayout(kind);
  YAML::Node entry = ensureMapping(kind, set, fmt::format("the set \"{}\"", set));
  entry[kWhiteKey] = white;
  entry[kBlackKey] = black;
  const std::string text = toBlockYaml(document) + "\n";
  if (const std::optional<std::string> problem = readBackProblem(text, type, set, white, black)) {
    throwWriteFailure(path_, fmt::format(kNoReadBack, *problem));
  }
  replaceFile(path_, text);
}

}  // namespace libtvo::calibration_store
