#include <libtvo/map/FtmapParseError.h>

namespace libtvo::map {

FtmapParseError::FtmapParseError(const char* message) : std::runtime_error(message) {}

FtmapParseError::FtmapParseError(const std::string& message) : std::runtime_error(message) {}

// Defined here so that the type information lives in the map library only.
FtmapParseError::~FtmapParseError() = default;

}  // namespace libtvo::map
