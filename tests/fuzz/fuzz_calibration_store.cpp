// Any content of the calibration file must end in readings and a rewrite, or an
// exception; a rewrite that succeeded reads back what it stored, and every other
// set of every kind as it read before.
#include <libtvo/calibration/CalibrationStore.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

using libtvo::calibration_store::CalibrationStore;
using libtvo::calibration_store::CalibrationType;

namespace {

constexpr CalibrationType kStoredKind = CalibrationType::IR;
constexpr const char* kStoredSet = "default_port0";
const CalibrationType kEveryKind[] = {CalibrationType::IR, CalibrationType::CAM, static_cast<CalibrationType>(7)};

std::filesystem::path& privateDirectory() {
  static std::filesystem::path directory;
  return directory;
}

using Readings = std::map<std::pair<int, std::string>, std::vector<float>>;

// The readings of every set that reads without an error, but the one stored.
Readings readingsOfTheOtherSets(const CalibrationStore& store) {
  Readings readings;
  for (const CalibrationType kind : kEveryKind) {
    for (const auto& set : store.getSetNames(kind)) {
      if (kind == kStoredKind && set == kStoredSet) {
        continue;
      }
      try {
        readings.emplace(std::pair{static_cast<int>(kind), set}, store.getReadings(kind, set));
      } catch (const std::exception&) {
      }
    }
  }
  return readings;
}

// Equal, a NaN to a NaN too.
bool sameReadings(const std::vector<float>& left, const std::vector<float>& right) {
  if (left.size() != right.size()) {
    return false;
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!(left[i] == right[i] || (std::isnan(left[i]) && std::isnan(right[i])))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The store works on the working directory: give it a private one, removed
  // when the run ends.
  char pattern[] = "/tmp/tarvio-fuzz-calibration-XXXXXX";
  if (const char* dir = ::mkdtemp(pattern)) {
    privateDirectory() = dir;
    std::filesystem::current_path(dir);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(privateDirectory(), ignored);
    });
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream file("tarvio.calibration.yml", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto& store = CalibrationStore::instance();
  bool stored = false;
  Readings before;
  try {
    before = readingsOfTheOtherSets(store);
    (void)store.hasReadings(kStoredKind, kStoredSet);
    (void)store.getReadings(CalibrationType::CAM, kStoredSet);
    store.storeReading(900, 100, kStoredKind, kStoredSet);
    stored = true;
  } catch (const std::exception&) {
  }
  if (!stored) {
    return 0;
  }
  // An exception thrown here ends the run as a crash, as the abort does.
  if (store.getReadings(kStoredKind, kStoredSet) != std::vector<float>{100, 900}) {
    std::abort();
  }
  const Readings after = readingsOfTheOtherSets(store);
  for (const auto& [set, readings] : before) {
    const auto found = after.find(set);
    if (found == after.end() || !sameReadings(found->second, readings)) {
      std::abort();
    }
  }
  return 0;
}
