// The step is the simulator's hot path: once the trace has room, a tick and a
// sensor read allocate nothing. This executable counts every allocation of the
// process through a replaced global operator new.
#include <libtvo/map/WorldMap.h>
#include <libtvo/sim/SimWorld.h>

#include <gtest/gtest.h>

#include "../support/AllocationCounter.h"

#include <cstdlib>

namespace {

using libtvo::map::MapSegment;
using libtvo::sim::DrivetrainKind;
using libtvo::sim::RobotConfig;
using libtvo::sim::SimMotorMap;
using libtvo::sim::SimWorld;

TEST(TickAllocation, SteadyStateTicksAndReadsAllocateNothing) {
  libtvo::map::WorldMap map;
  map.setTable(200, 100);
  MapSegment wall;
  wall.kind = MapSegment::Kind::WALL;
  wall.start_x = 150;
  wall.start_y = 0;
  wall.end_x = 150;
  wall.end_y = 100;
  wall.width_cm = 3;
  map.addSegment(wall);
  SimMotorMap motors;
  motors.kind = DrivetrainKind::MECANUM;
  SimWorld world;
  world.configure(RobotConfig{}, motors);
  world.setMap(map);
  world.setPose({100, 50, 0.2f});
  world.attachLineSensor(0, 8, 0, "front");
  world.attachDistanceSensor(4, 9, 0, 0, 100, "ahead");
  for (std::uint8_t port = 0; port < 4; ++port) {
    world.setMotorCommand(port, 90);
  }
  for (int i = 0; i < 200; ++i) {
    world.tick(0.01f);
  }
  world.clearTrace();  // keeps its storage

  const long before = tarvio_test::allocationCount();
  for (int i = 0; i < 150; ++i) {
    world.tick(0.01f);  // drives into the wall and slides along it
    (void)world.readAnalog(0);
    (void)world.readAnalog(4);
    (void)world.motorBemf(0);
  }
  EXPECT_EQ(tarvio_test::allocationCount() - before, 0);
  EXPECT_GT(world.pose().x, 130.0f);  // the walk ran against the wall
  EXPECT_LT(world.pose().x, 140.0f);
}

}  // namespace
