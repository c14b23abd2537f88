// Ticks per second of a moving mecanum robot on the competition table. Run by hand
// (scripts/bench_sim.sh); not a pass/fail test.
#include <libtvo/map/WorldMap.h>
#include <libtvo/sim/SimWorld.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>

namespace {

using libtvo::sim::DrivetrainKind;
using libtvo::sim::RobotConfig;
using libtvo::sim::SimMotorMap;
using libtvo::sim::SimWorld;

constexpr float kDt = 0.01f;
constexpr int kTicksPerManoeuvre = 150;

// Wheel percents (fl, fr, bl, br): forward, strafe left with a turn, backward,
// strafe right, spin.
constexpr std::array<std::array<int, 4>, 5> kManoeuvres{{
    {80, 80, 80, 80},
    {70, -50, -70, 50},
    {-80, -80, -80, -80},
    {-70, 70, 70, -70},
    {-60, 60, -60, 60},
}};

std::string tablePath() {
  if (const char* path = std::getenv("TARVIO_BENCH_TABLE")) {
    return path;
  }
  return TARVIO_SOURCE_DIR "/examples/tables/competition_v1.ftmap";
}

void BM_MecanumTickOnCompetitionTable(benchmark::State& state) {
  libtvo::map::WorldMap map;
  map.loadFtmap(tablePath());
  SimMotorMap motors;
  motors.kind = DrivetrainKind::MECANUM;
  motors.coulomb_friction_rad_s2 = 2.0f;
  motors.viscous_drag_coeff = 0.2f;
  SimWorld world;
  world.configure(RobotConfig{}, motors);
  world.setMap(map);
  world.setPose({121.92f, 60.96f, 0.3f});
  world.attachLineSensor(0, 8.0f, 0.0f, "front");
  world.attachDistanceSensor(4, 9.0f, 0.0f, 0.0f, 100.0f, "ahead");

  long tick = 0;
  std::size_t manoeuvre = 0;
  for (auto _ : state) {
    if (tick % kTicksPerManoeuvre == 0) {
      const auto& percents = kManoeuvres[manoeuvre++ % kManoeuvres.size()];
      for (std::uint8_t port = 0; port < 4; ++port) {
        world.setMotorCommand(port, percents[port]);
      }
      world.clearTrace();  // keeps its storage: the trace stops growing
    }
    world.tick(kDt);
    ++tick;
  }
  benchmark::DoNotOptimize(world.pose());
  state.SetItemsProcessed(state.iterations());
  state.counters["x_cm"] = world.pose().x;
  state.counters["y_cm"] = world.pose().y;
}
BENCHMARK(BM_MecanumTickOnCompetitionTable)->MinTime(2.0);

// The same robot with the sensors read once per tick, as a control loop would.
void BM_MecanumTickWithSensorReads(benchmark::State& state) {
  libtvo::map::WorldMap map;
  map.loadFtmap(tablePath());
  SimMotorMap motors;
  motors.kind = DrivetrainKind::MECANUM;
  SimWorld world;
  world.configure(RobotConfig{}, motors);
  world.setMap(map);
  world.setPose({121.92f, 60.96f, 0.0f});
  world.attachLineSensor(0, 8.0f, 0.0f, "front");
  world.attachDistanceSensor(4, 9.0f, 0.0f, 0.0f, 100.0f, "ahead");
  long tick = 0;
  std::size_t manoeuvre = 0;
  for (auto _ : state) {
    if (tick % kTicksPerManoeuvre == 0) {
      const auto& percents = kManoeuvres[manoeuvre++ % kManoeuvres.size()];
      for (std::uint8_t port = 0; port < 4; ++port) {
        world.setMotorCommand(port, percents[port]);
      }
      world.clearTrace();
    }
    world.tick(kDt);
    benchmark::DoNotOptimize(world.readAnalog(0));
    benchmark::DoNotOptimize(world.readAnalog(4));
    ++tick;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MecanumTickWithSensorReads)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
