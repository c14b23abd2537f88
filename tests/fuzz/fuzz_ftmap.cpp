// Any byte string given as an ftmap document must end in a map or an exception.
#include <libtvo/map/FtmapReader.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto map = libtvo::map::FtmapReader::readDocument(std::string(reinterpret_cast<const char*>(data), size));
    (void)map;
  } catch (const std::exception&) {
  }
  return 0;
}
