// Any content of the calibration file must end in readings and a rewrite, or an
// exception; a rewrite that succeeded reads back what it stored.
#include <libtvo/calibration/CalibrationStore.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

using libtvo::calibration_store::CalibrationStore;
using libtvo::calibration_store::CalibrationType;

namespace {

std::filesystem::path& privateDirectory() {
  static std::filesystem::path directory;
  return directory;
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
  try {
    for (const auto& set : store.getSetNames(CalibrationType::IR)) {
      (void)store.getReadings(CalibrationType::IR, set);
    }
    (void)store.hasReadings(CalibrationType::IR, "default_port0");
    (void)store.getReadings(CalibrationType::CAM, "default_port0");
    store.storeReading(900, 100, CalibrationType::IR, "default_port0");
    stored = true;
  } catch (const std::exception&) {
  }
  // An exception thrown here ends the run as a crash, as the abort does.
  if (stored && store.getReadings(CalibrationType::IR, "default_port0") != std::vector<float>{100, 900}) {
    std::abort();
  }
  return 0;
}
