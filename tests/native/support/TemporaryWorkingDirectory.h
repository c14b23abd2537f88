#pragma once
// Test helper: makes a fresh, empty temporary directory the working directory for
// the lifetime of the object, then restores the previous one and removes it.
// The calibration file's path is relative to the working directory.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvio::testing {

class TemporaryWorkingDirectory {
 public:
  TemporaryWorkingDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvio-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    directory_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(directory_);
  }
  ~TemporaryWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(directory_, ignored);
  }
  TemporaryWorkingDirectory(const TemporaryWorkingDirectory&) = delete;
  TemporaryWorkingDirectory& operator=(const TemporaryWorkingDirectory&) = delete;

 private:
  std::filesystem::path directory_;
  std::filesystem::path previous_;
};

inline void writeText(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> entriesOf(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace tarvio::testing
