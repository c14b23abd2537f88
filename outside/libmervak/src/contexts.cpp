/*
 * Gives each of the two contexts one process-wide instance, built on first use and never
 * destroyed, and lets callers refuse back-EMF use while speed mode is on.
 */
#include <mervak/ChassisControlContext.h>
#include <mervak/SpeedModeContext.h>

#include <libtvo/foundation/NoDestructor.h>

#include <stdexcept>
#include <string>

namespace libtvo::foundation {

SpeedModeContext& SpeedModeContext::instance() {
  // Callers get a reference to this local subclass's base part.
  struct Access : SpeedModeContext {};
  static NoDestructor<Access> context;
  return context.get();
}

void SpeedModeContext::assertBemfAvailable(const char* what) const {
  // A null `what` leaves the message starting with ": back-EMF".
  if (isSpeedModeEnabled()) {
    throw std::runtime_error(std::string(what ? what : "") +
                             ": back-EMF is unavailable while speed mode is enabled");
  }
}

ChassisControlContext& ChassisControlContext::instance() {
  struct Access : ChassisControlContext {};
  static NoDestructor<Access> context;
  return context.get();
}

}  // namespace libtvo::foundation
