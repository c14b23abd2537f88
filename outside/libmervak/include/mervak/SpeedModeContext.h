#pragma once

#include <atomic>

namespace libtvo::foundation {

// Process-wide speed-mode flag: while set, motor back-EMF is not measured.
class SpeedModeContext {
 public:
  static SpeedModeContext& instance();

  bool isSpeedModeEnabled() const { return enabled_.load(std::memory_order_acquire); }
  void setSpeedModeEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_release); }

  // Throws std::runtime_error naming `what` while speed mode is on.
  void assertBemfAvailable(const char* what) const;

 protected:
  SpeedModeContext() = default;

 private:
  std::atomic<bool> enabled_{false};
};

}  // namespace libtvo::foundation
