#pragma once
// Small builders shared by the localization tests.

#include <libtvo/foundation/types.h>
#include <libtvo/localization/Observation.h>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace libtvo::localization::testing {

inline foundation::Pose makePose(float x, float y, float heading) {
  foundation::Pose pose;
  pose.position = {x, y, 0.0f};
  pose.heading = heading;
  return pose;
}

inline Observation makeObservation(const foundation::Pose& pose, const Eigen::Vector3d& sigma) {
  Observation observation;
  observation.pose = pose;
  observation.sigma = sigma;
  return observation;
}

// Polls the condition for at most `patience`; true once it holds.
inline bool awaitTrue(const std::function<bool()>& condition,
                      std::chrono::seconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// How often `part` occurs in `text`.
inline std::size_t countOccurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// The lines of a recording file, checked to hold one intact recording: no NUL
// byte, a header line, then whole frame lines only.
inline std::vector<std::string> intactRecordingLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  EXPECT_EQ(text.find('\0'), std::string::npos) << path;
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  EXPECT_FALSE(lines.empty()) << path;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(i == 0 ? R"({"kind":"header",)" : R"({"kind":"frame",)", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].back(), '}') << lines[i];
  }
  return lines;
}

}  // namespace libtvo::localization::testing
