#pragma once
// Sensor thresholds kept between program runs in "./tarvio.calibration.yml",
// grouped by calibration kind and named set:
//
//   root:
//     ir-calibration:
//       default_port0:
//         white_tresh: 100
//         black_tresh: 900
//
// Nothing is cached: every query reads the file anew and every write replaces
// the whole file (through a temporary file renamed over it, so an interrupted or
// failed write never loses what was stored; in place when the directory is
// closed to the process or a new file could not keep the old one's owner). A
// file the process may not write is never replaced. Keys the store does not
// know survive a rewrite; comments and formatting do not: the file is written
// in block style. Malformed content surfaces as yaml-cpp's exceptions, all
// std::runtime_error.

#include <filesystem>
#include <string>
#include <vector>

namespace libtvo::calibration_store {

enum class CalibrationType : int {
  IR = 0,
  CAM = 1,
};

// The key under "root" that holds the sets of one kind; "unknown-calibration"
// for a value outside the enumeration.
const char* calibrationTypeKey(CalibrationType type);

class CalibrationStore {
 public:
  static CalibrationStore& instance();

  CalibrationStore(const CalibrationStore&) = delete;
  CalibrationStore& operator=(const CalibrationStore&) = delete;

  // Whether anything at all exists at the path.
  bool doesFileExist() const;
  // Whether root -> kind -> set holds both thresholds.
  bool hasReadings(CalibrationType type, const std::string& set) const;
  // {white, black}; {0, 0} when the file, root, kind or set is absent.
  std::vector<float> getReadings(CalibrationType type, const std::string& set) const;
  // Names of the sets of one kind (keys whose values are mappings), in file order.
  std::vector<std::string> getSetNames(CalibrationType type) const;
  // Writes one set's thresholds, keeping everything else in the file. Throws
  // std::runtime_error "Cannot write the calibration file '<path>': <reason>"
  // when the process may not write the file, the new content cannot be written,
  // or the new content, read back as the store reads the file, would not hold
  // the set with these thresholds; the old content is then kept (put back, where
  // the file was being written in place; never touched, where the read-back
  // failed).
  void storeReading(float black, float white, CalibrationType type, const std::string& set) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  CalibrationStore();

  std::filesystem::path path_;
};

}  // namespace libtvo::calibration_store
