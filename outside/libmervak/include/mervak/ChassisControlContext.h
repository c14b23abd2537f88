#pragma once

#include <atomic>

namespace libtvo::foundation {

// Lets an outside controller take over body-velocity commands. The hook answers
// true when it took the command.
class ChassisControlContext {
 public:
  using CommandHook = bool (*)(double vx, double vy, double wz);

  static ChassisControlContext& instance();

  std::atomic<CommandHook> commandHook{nullptr};

 protected:
  ChassisControlContext() = default;
};

}  // namespace libtvo::foundation
