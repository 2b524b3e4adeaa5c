// The launcher readers and the whole install scan over seeded mutants of the launcher fixtures
// (the mutation run's flips, truncations and splices) against the same work over the fixtures as
// they are: a reader that backtracks or loops on a spoiled file shows as a ratio far above one.
// The counter "ratio_to_clean" is the mutants' time over the clean files' time, measured
// alternately in one loop.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "capture/games/launchers.h"
#include "capture/games/mutation/launcher_mutants.h"
#include "capture/games/protobuf_scan.h"
#include "capture/games/vdf.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"

using namespace vedur;
using namespace vedur::capture::games;
using launcher_test::FixtureFile;
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(VEDUR_FIXTURES) / "launchers";

// Every reader over one input.
size_t read_with_every_reader(const std::string& input) {
  size_t found = read_vdf_tokens(input).size() + steam_library_paths(input).size();
  found += read_steam_manifest(input).has_value() + read_epic_item(input).has_value();
  found += read_riot_settings(input).has_value() + battlenet_title(input).has_value();
  const std::vector<uint8_t> bytes(input.begin(), input.end());
  found += read_battlenet_installs(read_protobuf_fields(bytes)).size();
  found += finish_installed_games({{input, input}}).size();
  return found;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ReadersOnMutantsAgainstClean(benchmark::State& state) {
  const auto files = launcher_test::launcher_fixture_files(kFixtures, VEDUR_GENERATED_FIXTURES);
  launcher_test::Mutator m(0x5EEDF00D);
  std::chrono::steady_clock::duration mutants{}, clean{};
  for (auto _ : state) {
    for (const FixtureFile& f : files) {
      const std::string mutant = m.mutate(f.bytes, files);
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(read_with_every_reader(mutant));
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(read_with_every_reader(f.bytes));
      const auto t2 = std::chrono::steady_clock::now();
      mutants += t1 - t0;
      clean += t2 - t1;
    }
  }
  state.counters["ratio_to_clean"] = seconds(mutants) / seconds(clean);
}
BENCHMARK(BM_ReadersOnMutantsAgainstClean)->Unit(benchmark::kMillisecond);

// The fixture machine copied into a folder of its own, where one file at a time is spoiled.
void BM_ScanOfASpoiledMachineAgainstAClean(benchmark::State& state) {
  const auto files = launcher_test::launcher_fixture_files(kFixtures, VEDUR_GENERATED_FIXTURES);
  const fs::path root = fs::temp_directory_path() / ("vedur-launcher-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto write = [&](const std::string& rel, const std::string& bytes) {
    const fs::path p = root / (rel.rfind("@generated/", 0) == 0 ? "generated/product.db" : rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  };
  for (const FixtureFile& f : files) write(f.rel, f.bytes);
  std::ifstream in(kFixtures / "scenario.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"@FIXTURES@", root.string()},
                                 {"@GENERATED@", (root / "generated").string()}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  auto desktop = os::sim::parse_scenario_text(text);
  if (!desktop) {
    state.SkipWithError(desktop.error().c_str());
    return;
  }
  os::sim::World::global().load(std::move(*desktop));
  launcher_test::Mutator m(0xC0FFEE);
  std::chrono::steady_clock::duration spoiled{}, clean{};
  for (auto _ : state) {
    const FixtureFile& victim = files[m.pick(files.size())];
    write(victim.rel, m.mutate(victim.bytes, files));
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scan_launcher_installs());
    const auto t1 = std::chrono::steady_clock::now();
    write(victim.rel, victim.bytes);
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scan_launcher_installs());
    const auto t3 = std::chrono::steady_clock::now();
    spoiled += t1 - t0;
    clean += t3 - t2;
  }
  state.counters["ratio_to_clean"] = seconds(spoiled) / seconds(clean);
  os::sim::World::global().load(os::sim::default_desktop());
  fs::remove_all(root);
}
BENCHMARK(BM_ScanOfASpoiledMachineAgainstAClean)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
