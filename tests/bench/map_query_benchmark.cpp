// Point queries on the competition table, one query per iteration, cycling over
// a fixed spread of points (on lines, near walls, in the open).
#include "competition_table.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

namespace {

struct Point {
  float x;
  float y;
};

// Spreads 1024 points uniformly over the table's width and height. The fixed seed 7 makes every
// run query the same points, so timings stay comparable between runs.
std::vector<Point> queryPoints(const libtvo::map::WorldMap& map) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> x(0.0f, map.tableWidthCm());
  std::uniform_real_distribution<float> y(0.0f, map.tableHeightCm());
  std::vector<Point> points(1024);
  for (auto& point : points) {
    point = {x(rng), y(rng)};
  }
  return points;
}

template <typename Query>
void runQueries(benchmark::State& state, Query query) {
  const auto map = tarvio_bench::competitionTable(state);
  // Without a map the loop never runs, and no items are recorded.
  if (!map) {
    return;
  }
  const std::vector<Point> points = queryPoints(*map);
  std::size_t next = 0;
  for (auto _ : state) {
    const Point& point = points[next];
    // The index wraps modulo 1024, so iteration 1024 queries point 0 again.
    next = (next + 1) % points.size();
    // DoNotOptimize keeps the result in use, so the compiler cannot drop the query.
    benchmark::DoNotOptimize(query(*map, point));
  }
  // One query per iteration makes items per second equal queries per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_MapIsOnLine(benchmark::State& state) {
  runQueries(state, [](const libtvo::map::WorldMap& map, const Point& p) { return map.isOnLine(p.x, p.y); });
}
BENCHMARK(BM_MapIsOnLine);

void BM_MapDistanceToNearestWall(benchmark::State& state) {
  runQueries(state,
             [](const libtvo::map::WorldMap& map, const Point& p) { return map.distanceToNearestWall(p.x, p.y); });
}
BENCHMARK(BM_MapDistanceToNearestWall);

}  // namespace
