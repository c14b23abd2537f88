#include <libtvo/calibration/CalibrationStore.h>

#include "BlockYamlWriter.h"
#include "NodeWalk.h"

#include <libtvo/foundation/log.h>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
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
constexpr const char* kSeveralDocuments = "it holds more than one YAML document, and the store writes only one";
constexpr const char* kSetNotReadBack = "the set {} is not found with both thresholds";
constexpr const char* kValuesNotReadBack = "the set {} reads back as white {} and black {}, not {} and {}";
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

// The content of the file for a rewrite, read once, so that all the rewrite
// learns of the file comes from one version of it; empty when the file is
// missing or empty.
std::string readContent(const fs::path& path) {
  if (!hasContent(path)) {
    return {};
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw YAML::BadFile(path.string());
  }
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Takes the events of a document and does nothing with them.
class IgnoredDocument : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Whether `content` holds a document after its first. Only the next one is
// parsed: on some malformed input yaml-cpp finds empty documents without end.
bool holdsAnotherDocument(const std::string& content) {
  std::istringstream input(content);
  YAML::Parser parser(input);
  IgnoredDocument ignored;
  if (!parser.HandleNextDocument(ignored)) {
    return false;
  }
  try {
    return parser.HandleNextDocument(ignored);
  } catch (const YAML::Exception&) {
    return true;  // a malformed document is one too
  }
}

// The document that `content` holds; a null node for none. A rewrite writes one
// document: a file of several is refused rather than cut down to its first.
YAML::Node parseOnlyDocument(const std::string& content, const fs::path& path) {
  const YAML::Node document = YAML::Load(content);
  if (holdsAnotherDocument(content)) {
    throw std::runtime_error(fmt::format(kWriteFailure, path.string(), kSeveralDocuments));
  }
  return document;
}

// ---- writing to one place only --------------------------------------------
//
// An alias is the anchored node itself, not a copy: a value written through one
// place of the document shows at every place that shares the node. A write
// therefore goes only through nodes that one place holds, and a node that
// several places share is first replaced, at the place written through, by a
// copy of its own. A document without aliases shares no node and is written to
// as it is.

// A node with the type, tag and style of `node` and no entries yet; for a
// scalar or a null, yaml-cpp's own copy, which is the whole of it and carries a
// position, so that an error on it (the copy used as a mapping) reads as ever.
YAML::Node emptyLike(const YAML::Node& node) {
  if (!node.IsMap() && !node.IsSequence()) {
    return YAML::Clone(node);
  }
  YAML::Node copy(node.Type());
  copy.SetTag(node.Tag());
  copy.SetStyle(node.Style());
  return copy;
}

// A node of its own with the content of `node`: a scalar's text, or the same
// entries of a collection, which stay shared.
YAML::Node withTheSameEntries(const YAML::Node& node) {
  YAML::Node copy = emptyLike(node);
  for (const auto& item : node) {
    if (node.IsMap()) {
      copy.force_insert(item.first, item.second);
    } else {
      copy.push_back(item);
    }
  }
  return copy;
}

// A copy of `node` that no place holds yet, one level deep. The store copies
// only what it writes, one level at a time as it goes down (the set's mapping,
// then each threshold it writes), so the nodes below stay shared and are
// written once, and a copy never follows an alias: aliases let a small file
// spell a tree far deeper than the parser nests, or exponentially large. The
// keys of a mapping get nodes of their own too, as a key that two mappings
// share would be written with an anchor.
YAML::Node unsharedCopy(const YAML::Node& node) {
  if (!node.IsMap()) {
    return withTheSameEntries(node);
  }
  YAML::Node copy = emptyLike(node);
  for (const auto& item : node) {
    copy.force_insert(withTheSameEntries(item.first), item.second);
  }
  return copy;
}

// Whether a mapping key is the one that yaml-cpp finds for `key`: the first
// scalar with that text.
bool isKey(const YAML::Node& candidate, const std::string& key) {
  return candidate.IsScalar() && candidate.Scalar() == key;
}

// Puts `value` in the place of the value under `key`, keeping the order of the
// mapping. yaml-cpp only appends, and takes an entry out in time linear in the
// mapping, so the mapping is built anew and `map`, which one place holds, takes
// its content.
void replaceValue(YAML::Node map, const std::string& key, const YAML::Node& value) {
  YAML::Node rebuilt = emptyLike(map);
  bool replaced = false;
  for (const auto& item : map) {
    const bool here = !replaced && isKey(item.first, key);
    rebuilt.force_insert(item.first, here ? value : item.second);
    replaced = replaced || here;
  }
  map = rebuilt;
}

// The value under `key` in `map`, held by this place only. `map` must be held by
// one place of `document`.
YAML::Node ownValue(const YAML::Node& document, YAML::Node map, const std::string& key) {
  const YAML::Node& view = map;
  const YAML::Node value = view[key];
  if (value.IsDefined() && placesHolding(document, value) > 1) {
    replaceValue(map, key, unsharedCopy(value));
  }
  return map[key];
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
void migrateLegacyLayout(const YAML::Node& document, YAML::Node kind) {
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
  const YAML::Node set = ownValue(document, kind, kLegacySet);
  ownValue(document, set, kWhiteKey) = whiteValue;
  ownValue(document, set, kBlackKey) = blackValue;
}

// The kind mapping of a document with the legacy layout migrated in memory, or
// absent.
YAML::Node readKind(const YAML::Node& document, CalibrationType type) {
  YAML::Node kind = findKind(document, type);
  if (!isAbsent(kind)) {
    migrateLegacyLayout(document, kind);
  }
  return kind;
}

YAML::Node loadKind(const fs::path& path, CalibrationType type) { return readKind(loadDocument(path), type); }

// The child mapping under `key`, held by this place only, created empty when
// absent.
YAML::Node ensureMapping(const YAML::Node& document, YAML::Node parent, const std::string& key,
                         std::string_view what) {
  const YAML::Node& view = parent;
  requireMapping(view[key], what);
  YAML::Node child = ownValue(document, parent, key);
  if (isAbsent(child)) {
    child = YAML::Node(YAML::NodeType::Map);
  }
  return child;
}

// Whether a set holds both thresholds. A missing key yields an invalid node,
// whose type must not be asked.
bool holdsBothThresholds(const YAML::Node& entry) {
  return entry.IsDefined() && entry.IsMap() && entry[kWhiteKey].IsDefined() && entry[kBlackKey].IsDefined();
}

// ---- checking the new content --------------------------------------------

// A threshold reads back as stored; NaN, which equals nothing, as NaN.
bool readsBackAs(float readBack, float stored) {
  return std::isnan(stored) ? std::isnan(readBack) : readBack == stored;
}

// The readings of a set, keyed by its kind's key and its name.
using SetKey = std::pair<std::string, std::string>;
using SetReadings = std::map<SetKey, std::pair<float, float>>;

// Every kind key; any other value of CalibrationType stands for the unknown kind.
constexpr CalibrationType kEveryKind[] = {CalibrationType::IR, CalibrationType::CAM,
                                          static_cast<CalibrationType>(-1)};

// The value that a lookup of each set name finds in a kind mapping: yaml-cpp
// finds the first scalar key with that text. One walk of the kind, so that
// looking up every set does not walk it once per set.
using SetsByName = std::unordered_map<std::string, YAML::Node>;
SetsByName setsByName(const YAML::Node& kind) {
  SetsByName sets;
  if (isAbsent(kind)) {
    return sets;
  }
  for (const auto& item : kind) {
    if (item.first.IsScalar()) {
      sets.try_emplace(item.first.Scalar(), item.second);
    }
  }
  return sets;
}

// The readings of every set that reads as two numbers, of every kind that reads
// as a mapping, as the store reads them from the file that `loaded` was read
// from: `load` reads it anew for each kind present, since reading a kind
// migrates it in memory.
SetReadings readingsOfEverySet(const YAML::Node& loaded, const std::function<YAML::Node()>& load) {
  SetReadings readings;
  for (const CalibrationType type : kEveryKind) {
    try {
      if (isAbsent(findKind(loaded, type))) {
        continue;
      }
      for (const auto& [name, entry] : setsByName(readKind(load(), type))) {
        try {
          if (holdsBothThresholds(entry)) {
            readings.try_emplace({calibrationTypeKey(type), name}, entry[kWhiteKey].as<float>(),
                                 entry[kBlackKey].as<float>());
          }
        } catch (const YAML::Exception&) {
          // A set whose thresholds are no numbers has no readings to keep.
        }
      }
    } catch (const YAML::Exception&) {
      // Nor has a kind that is no mapping.
    }
  }
  return readings;
}

// A set name for a message, quoted. Names come from the file too, so every byte
// outside printable ASCII is written as \xHH: the message stays valid UTF-8.
std::string quotedName(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    quoted += byte >= 0x20 && byte < 0x7F ? std::string(1, c) : fmt::format("\\x{:02x}", byte);
  }
  return quoted + "\"";
}

// Why the store, reading `text` as it reads the file, would not find a set with
// the readings expected of it; nothing when it would. The set just stored comes
// first. yaml-cpp writes some documents that it does not read again (a tagged or
// anchored collection as a key comes out as a line of its own, and the document
// is no longer a mapping): such a file would make every later read fail. And it
// writes some keys that read back as others (a byte that is no UTF-8 character
// becomes a replacement character), which would lose or swap sets.
std::optional<std::string> readBackProblem(const std::string& text, const SetKey& stored,
                                           const SetReadings& expected) {
  std::vector<SetKey> order{stored};
  for (const auto& [key, readings] : expected) {
    if (key != stored) {
      order.push_back(key);
    }
  }
  try {
    // Only the kinds that held sets are read: another may be no mapping, as before.
    std::map<std::string, SetsByName> kinds;
    for (const CalibrationType type : kEveryKind) {
      const std::string kindKey = calibrationTypeKey(type);
      if (std::any_of(expected.begin(), expected.end(), [&](const auto& set) { return set.first.first == kindKey; })) {
        kinds.emplace(kindKey, setsByName(readKind(YAML::Load(text), type)));
      }
    }
    for (const SetKey& key : order) {
      const auto& [kindKey, set] = key;
      const auto [white, black] = expected.at(key);
      const SetsByName& sets = kinds.at(kindKey);
      const auto found = sets.find(set);
      if (found == sets.end() || !holdsBothThresholds(found->second)) {
        return fmt::format(kSetNotReadBack, quotedName(set));
      }
      const YAML::Node& entry = found->second;
      const float whiteRead = entry[kWhiteKey].as<float>();
      const float blackRead = entry[kBlackKey].as<float>();
      if (!readsBackAs(whiteRead, white) || !readsBackAs(blackRead, black)) {
        return fmt::format(kValuesNotReadBack, quotedName(set), whiteRead, blackRead, white, black);
      }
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
  return holdsBothThresholds(kind[set]);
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
  const std::string content = readContent(path_);
  const YAML::Node loaded = parseOnlyDocument(content, path_);
  requireMapping(loaded, "the document");
  // Every other set must read back as it reads now.
  SetReadings expected = readingsOfEverySet(loaded, [&content] { return YAML::Load(content); });
  const SetKey stored{calibrationTypeKey(type), set};
  expected.insert_or_assign(stored, std::pair{white, black});
  // A document that holds itself is written to through a copy of its own too.
  const YAML::Node document = isAbsent(loaded)                   ? YAML::Node(YAML::NodeType::Map)
                              : placesHolding(loaded, loaded) > 1 ? unsharedCopy(loaded)
                                                                  : loaded;
  YAML::Node root = ensureMapping(document, document, kRootKey, fmt::format("\"{}\"", kRootKey));
  YAML::Node kind = ensureMapping(document, root, calibrationTypeKey(type),
                                  fmt::format("\"{}\"", calibrationTypeKey(type)));
  migrateLegacyLayout(document, kind);
  YAML::Node entry = ensureMapping(document, kind, set, fmt::format("the set \"{}\"", set));
  ownValue(document, entry, kWhiteKey) = white;
  ownValue(document, entry, kBlackKey) = black;
  const std::string text = toBlockYaml(document) + "\n";
  if (const std::optional<std::string> problem = readBackProblem(text, stored, expected)) {
    throwWriteFailure(path_, fmt::format(kNoReadBack, *problem));
  }
  replaceFile(path_, text);
}

}  // namespace libtvo::calibration_store
