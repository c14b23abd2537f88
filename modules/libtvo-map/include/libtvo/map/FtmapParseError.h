#pragma once

#include <stdexcept>
#include <string>

namespace libtvo::map {

// Raised when an ftmap document cannot be read or does not have the expected
// shape. Modules are built with hidden visibility, so the class is exported
// explicitly: its type information must be one and the same in every module that
// throws or catches it.
class [[gnu::visibility("default")]] FtmapParseError : public std::runtime_error {
 public:
  explicit FtmapParseError(const char* message);
  explicit FtmapParseError(const std::string& message);
  ~FtmapParseError() override;
};

}  // namespace libtvo::map
