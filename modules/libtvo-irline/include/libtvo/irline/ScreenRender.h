#pragma once

#include <functional>
#include <string>

namespace libtvo::hal::screen_render {

// The robot's screen as the calibration procedure sees it: a current screen
// setting and a stream of state messages (JSON text). One writer per process.
// The mock bundle has no screen, so messages are discarded; native tests can
// listen to them.
class ScreenRender {
 public:
  using StateListener = std::function<void(const std::string& json)>;

  static ScreenRender& instance();

  ScreenRender(const ScreenRender&) = delete;
  ScreenRender& operator=(const ScreenRender&) = delete;

  void setCurrentScreenSetting(std::string setting);
  const std::string& currentScreenSetting() const { return setting_; }

  void sendState(const std::string& json);

  // Test seam: receives every state message sent from now on; an empty listener
  // restores discarding.
  void setStateListener(StateListener listener);

 private:
  ScreenRender() = default;

  std::string setting_;
  StateListener listener_;
};

}  // namespace libtvo::hal::screen_render
