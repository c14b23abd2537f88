#pragma once
// The realistic table every benchmark runs on.

#include <libtvo/map/FtmapReader.h>
#include <libtvo/map/WorldMap.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvio_bench {

// TARVIO_BENCH_TABLE names another ftmap file to measure on.
inline std::string competitionTablePath() {
  if (const char* path = std::getenv("TARVIO_BENCH_TABLE")) {
    return path;
  }
  return TARVIO_SOURCE_DIR "/examples/tables/competition_v1.ftmap";
}

// The table, or nothing (and the benchmark marked as failed) when the file is missing.
inline std::optional<libtvo::map::WorldMap> competitionTable(benchmark::State& state) {
  const std::string path = competitionTablePath();
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("table fixture missing");
    return std::nullopt;
  }
  return libtvo::map::FtmapReader::readFile(path);
}

}  // namespace tarvio_bench
