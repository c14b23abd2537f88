// Ticks per second of a moving mecanum robot on the competition table.
#include "competition_table.h"

#include <libtvo/sim/SimWorld.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

namespace {

using libtvo::sim::DrivetrainKind;
using libtvo::sim::RobotConfig;
using libtvo::sim::SimMotorMap;
using libtvo::sim::SimWorld;

constexpr float kDt = 0.01f;
constexpr int kTicksPerManoeuvre = 150;

// Wheel percents (fl, fr, bl, br): forward, strafe left with a turn, backward,
// strafe right, spin. The Python harness drives the same pattern.
constexpr std::array<std::array<int, 4>, 5> kManoeuvres{{
    {80, 80, 80, 80},
    {70, -50, -70, 50},
    {-80, -80, -80, -80},
    {-70, 70, 70, -70},
    {-60, 60, -60, 60},
}};

// A mecanum robot with a line and a distance sensor in the middle of the table.
void setUpWorld(SimWorld& world, const libtvo::map::WorldMap& map) {
  SimMotorMap motors;
  motors.kind = DrivetrainKind::MECANUM;
  motors.coulomb_friction_rad_s2 = 2.0f;
  motors.viscous_drag_coeff = 0.2f;
  world.configure(RobotConfig{}, motors);
  world.setMap(map);
  world.setPose({121.92f, 60.96f, 0.3f});
  world.attachLineSensor(0, 8.0f, 0.0f, "front");
  world.attachDistanceSensor(4, 9.0f, 0.0f, 0.0f, 100.0f, "ahead");
}

// Switches to the next manoeuvre every kTicksPerManoeuvre ticks.
void steer(SimWorld& world, long tick, std::size_t& manoeuvre) {
  if (tick % kTicksPerManoeuvre != 0) {
    return;
  }
  const auto& percents = kManoeuvres[manoeuvre++ % kManoeuvres.size()];
  for (std::uint8_t port = 0; port < 4; ++port) {
    world.setMotorCommand(port, percents[port]);
  }
  world.clearTrace();  // keeps its storage: the trace stops growing
}

// Ticks the world, switching manoeuvres, and reads both sensors after each tick
// when asked to, as a control loop would.
void runTicks(benchmark::State& state, bool readSensors) {
  const auto map = tarvio_bench::competitionTable(state);
  if (!map) {
    return;
  }
  SimWorld world;
  setUpWorld(world, *map);
  long tick = 0;
  std::size_t manoeuvre = 0;
  for (auto _ : state) {
    steer(world, tick++, manoeuvre);
    world.tick(kDt);
    if (readSensors) {
      benchmark::DoNotOptimize(world.readAnalog(0));
      benchmark::DoNotOptimize(world.readAnalog(4));
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["x_cm"] = world.pose().x;
  state.counters["y_cm"] = world.pose().y;
}

void BM_MecanumTickOnCompetitionTable(benchmark::State& state) { runTicks(state, false); }
BENCHMARK(BM_MecanumTickOnCompetitionTable)->MinTime(1.0);

void BM_MecanumTickWithSensorReads(benchmark::State& state) { runTicks(state, true); }
BENCHMARK(BM_MecanumTickWithSensorReads)->MinTime(1.0);

}  // namespace
