// The `mock` submodule of `sim`: attaches a simulator to the process-wide mock
// platform and drives it. Every function goes through MockPlatform::instance(),
// and every use of the attached world happens under the platform's simulator lock.

#include "sim_bindings.h"

#include <platform/mock/core/MockPlatform.h>

#include <libtvo/map/WorldMap.h>
#include <libtvo/sim/SimTypes.h>
#include <libtvo/sim/SimWorld.h>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace tarvio::sim_bindings {

// A flag argument taken by its Python truth value.
struct Truth {
  // This stays false until the caster below loads a value.
  bool value = false;
};

}  // namespace tarvio::sim_bindings

namespace pybind11::detail {

// Accepts any object with a truth value (True/False, NumPy booleans, None as
// false, numbers, containers) and still shows as `bool` in signatures.
template <>
struct type_caster<tarvio::sim_bindings::Truth> {
  PYBIND11_TYPE_CASTER(tarvio::sim_bindings::Truth, const_name("bool"));

  // The convert flag is ignored, so even the no-conversion overload pass accepts any object with a
  // truth value.
  bool load(handle src, bool /*convert*/) {
    // A null handle cannot be tested. Returning false lets pybind11 try other overloads or raise a
    // TypeError.
    if (!src) {
      return false;
    }
    // PyObject_IsTrue returns -1 when the object's truth test raises.
    const int truth = PyObject_IsTrue(src.ptr());
    if (truth < 0) {
      // The error from the truth test is cleared, so the failed load is reported as an argument
      // mismatch with no Python exception left pending.
      PyErr_Clear();
      return false;
    }
    value.value = truth != 0;
    return true;
  }
};

}  // namespace pybind11::detail

namespace tarvio::sim_bindings {

namespace {

namespace py = pybind11;
using platform::mock::core::MockPlatform;

constexpr const char* kMockDoc =
    "Helpers for driving the process-wide MockPlatform singleton. Only present when the library is built with "
    "DRIVER_BUNDLE=mock.";
constexpr const char* kConfigureDoc =
    "Attach a fresh SimWorld to the MockPlatform singleton with the given config and scene. After this, HAL "
    "Motor::setSpeed writes drive the sim and MockOdometry reports its pose.";
constexpr const char* kDetachDoc = "Detach the sim from MockPlatform. MockOdometry goes back to reporting zero.";
constexpr const char* kCurrentLayerDoc =
    "Index of the table plane the sim robot is on (0 = ground, -1 = no sim). Switches when the robot crosses a v2 "
    "ramp transition.";
constexpr const char* kTickDoc =
    "Manually advance the sim by dt seconds. Use this from pytest for fully deterministic runs.";
constexpr const char* kEnableAutoTickDoc =
    "When enabled, every call into the mock HAL that reads sim state (getAnalog, readOdometry, gyroZ) first "
    "advances the sim by the wall-clock delta since the last tick.";
constexpr const char* kSetAutoTickMaxStepDoc = "Cap on how far a single auto-tick advances the sim (default 50 ms).";
constexpr const char* kSetMotorCommandDoc =
    "Write a motor command through the MockPlatform HAL path \u2014 the same one the real Motor::setSpeed uses. "
    "This drives the attached SimWorld.";
constexpr const char* kReadOdometryDoc =
    "Return the current odometry snapshot as (x_m, y_m, heading_rad, yaw_rate_rad_s), relative to the last reset "
    "/ configure. Auto-ticks if enabled.";
constexpr const char* kResetOriginDoc =
    "Capture the current ground-truth pose as the new odometry origin. After this, read_odometry() reports motion "
    "relative to the captured pose. Mirrors STM32 coprocessor reset behavior.";
constexpr const char* kReadAnalogDoc =
    "Read an analog value through the mock HAL path. Auto-ticks if enabled and returns the sim sensor value when "
    "one is bound to `port`, otherwise the stock static analog value.";
constexpr const char* kSetOdometryDriftDoc =
    "Inject per-axis multiplicative drift into the dead-reckoned odometry ONLY (the ground-truth pose() is "
    "untouched). A bias < 1 makes a controller that closes its loop on odometry physically OVER-travel that axis; "
    "the divergence models accumulated odometry error that an absolute reference (localization landmark observe()) "
    "can correct. SIM-ONLY; defaults restore no drift. Must be called after the scene is configured (use_scene / "
    "configure).";

// read_odometry converts x and y with this; theta and yaw rate are not scaled.
constexpr float kCentimetresToMetres = 0.01F;

MockPlatform& platformInstance() { return MockPlatform::instance(); }

}  // namespace

void init_mock(py::module_& m) {
  // The submodule becomes the attribute `mock` of the `sim` module passed in.
  auto mock = m.def_submodule("mock", kMockDoc);

  mock.def(
      "configure",
      [](const libtvo::sim::RobotConfig& robot, const libtvo::sim::SimMotorMap& motors,
         const libtvo::map::WorldMap& map, const libtvo::sim::Pose2D& start) {
        platformInstance().configureSim(robot, motors, map, start);
      },
      py::arg("robot"), py::arg("motors"), py::arg("map"), py::arg("start_pose"), kConfigureDoc);

  mock.def("detach", [] { platformInstance().detachSim(); }, kDetachDoc);

  mock.def("has_sim", [] { return platformInstance().hasSim(); });

  mock.def("pose", [] { return platformInstance().simPose(); });

  mock.def("yaw_rate", [] { return platformInstance().simYawRate(); });

  mock.def("current_layer", [] { return platformInstance().simCurrentLayer(); }, kCurrentLayerDoc);

  // dt is forwarded unchanged. The auto-tick step cap does not apply to manual ticks.
  mock.def("tick", [](float dt) { platformInstance().tickSim(dt); }, py::arg("dt_seconds"), kTickDoc);

  mock.def(
      "enable_auto_tick", [](Truth enabled) { platformInstance().setAutoTickEnabled(enabled.value); },
      py::arg("enabled"), kEnableAutoTickDoc);

  mock.def(
      "set_auto_tick_max_step", [](float maxStep) { platformInstance().setAutoTickMaxStep(maxStep); },
      py::arg("max_dt_seconds"), kSetAutoTickMaxStepDoc);

  mock.def(
      "attach_line_sensor",
      [](std::uint8_t port, float forward, float strafe, const std::string& name) {
        // The mount offsets reach attachLineSensor unconverted, in centimetres as the argument
        // names say.
        platformInstance().withSim(
            [&](libtvo::sim::SimWorld& world) { world.attachLineSensor(port, forward, strafe, name); });
      },
      py::arg("analog_port"), py::arg("forward_cm"), py::arg("strafe_cm"), py::arg("name") = "");

  mock.def(
      "attach_distance_sensor",
      [](std::uint8_t port, float forward, float strafe, float mountAngle, float maxRange, const std::string& name) {
        // The defaults give a sensor facing straight ahead (angle 0) with a 100 cm range and an
        // empty name.
        platformInstance().withSim([&](libtvo::sim::SimWorld& world) {
          world.attachDistanceSensor(port, forward, strafe, mountAngle, maxRange, name);
        });
      },
      py::arg("analog_port"), py::arg("forward_cm"), py::arg("strafe_cm"), py::arg("mount_angle_rad") = 0.0F,
      py::arg("max_range_cm") = 100.0F, py::arg("name") = "");

  mock.def(
      "set_motor_command",
      [](std::uint8_t port, int signedPercent) {
        // This ends in the same setMotor call as Motor::setSpeed, but no Motor object's inversion
        // flag is applied.
        const auto command = platform::mock::core::motorCommandFromSignedPercent(signedPercent);
        platformInstance().setMotor(port, command.dir, command.duty);
      },
      py::arg("port"), py::arg("signed_percent"), kSetMotorCommandDoc);

  mock.def(
      "read_odometry",
      [] {
        auto& platform = platformInstance();
        // The tick runs first, so the pose and yaw rate below both reflect the elapsed wall-clock
        // time.
        platform.autoTickIfEnabled();
        const auto pose = platform.simRelativePose();
        // Centimetres become metres, for example 150 cm becomes 1.5 m. theta stays in radians.
        const float x = pose.x * kCentimetresToMetres;
        const float y = pose.y * kCentimetresToMetres;
        return py::make_tuple(x, y, pose.theta, platform.simYawRate());
      },
      kReadOdometryDoc);

  mock.def("reset_origin", [] { platformInstance().resetSimOrigin(); }, kResetOriginDoc);

  mock.def(
      "read_analog", [](std::uint8_t port) { return platformInstance().getAnalog(port); }, py::arg("port"),
      kReadAnalogDoc);

  mock.def(
      "set_odometry_drift",
      [](float vxBias, float vyBias, float yawBias) {
        // Calling with no arguments uses the defaults of 1.0 on every axis, which removes any
        // drift set earlier.
        platformInstance().withSim(
            [&](libtvo::sim::SimWorld& world) { world.setOdometryDrift(vxBias, vyBias, yawBias); });
      },
      py::arg("vx_bias") = 1.0F, py::arg("vy_bias") = 1.0F, py::arg("yaw_bias") = 1.0F, kSetOdometryDriftDoc);
}

}  // namespace tarvio::sim_bindings
