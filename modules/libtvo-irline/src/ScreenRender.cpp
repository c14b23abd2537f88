/*
 * Keeps one process-wide instance that stores the current screen setting and passes each JSON
 * state string to a single replaceable listener; with no listener set, the state is dropped.
 */
#include <libtvo/irline/ScreenRender.h>

#include <utility>

namespace libtvo::hal::screen_render {

ScreenRender& ScreenRender::instance() {
  static ScreenRender writer;
  return writer;
}

void ScreenRender::setCurrentScreenSetting(std::string setting) { setting_ = std::move(setting); }

void ScreenRender::sendState(const std::string& json) {
  if (listener_) {
    listener_(json);
  }
}

void ScreenRender::setStateListener(StateListener listener) { listener_ = std::move(listener); }

}  // namespace libtvo::hal::screen_render
