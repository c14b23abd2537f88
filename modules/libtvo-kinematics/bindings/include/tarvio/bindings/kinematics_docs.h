#pragma once
// Documentation strings that several modules give the same kinematics operations.

namespace tarvio::bindings {

inline constexpr const char* kApplyPowerCommandDoc =
    "Command motors at raw open-loop power using kinematics for direction";
inline constexpr const char* kKinematicsMotorsDoc = "List of motors managed by this kinematics model";

}  // namespace tarvio::bindings
