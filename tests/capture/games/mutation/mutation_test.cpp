// Seeded flips, truncations and splices of every launcher fixture, through each reader and the
// whole scan: nothing may crash or read out of bounds (this program also runs under
// AddressSanitizer and UndefinedBehaviorSanitizer) and every result keeps its shape. How long
// the readers and the scan take over mutants is measured by bench/launcher_readers.cpp.
#include <gtest/gtest.h>

#include <filesystem>

#include "capture/games/launchers.h"
#include "capture/games/launchers/launcher_fixture.h"
#include "capture/games/mutation/launcher_mutants.h"
#include "capture/games/protobuf_scan.h"
#include "capture/games/vdf.h"
#include "core/text.h"
#include "core/utf8.h"
#include "os/kernel/kernel.h"

using namespace vedur;
using namespace vedur::capture::games;
using namespace vedur::launcher_test;
namespace fs = std::filesystem;

namespace {

std::vector<FixtureFile> all_launcher_fixtures() {
  return launcher_fixture_files(launcher_fixtures(), VEDUR_GENERATED_FIXTURES);
}

void expect_finished(const std::vector<InstalledGame>& games) {
  for (const auto& g : games) {
    ASSERT_FALSE(g.name.empty());
    ASSERT_EQ(core::trim_unicode_space(g.name), g.name);
    ASSERT_GE(g.install_dir.size(), 1u);
    ASSERT_EQ(g.install_dir.back(), '/');
    ASSERT_TRUE(g.install_dir.size() == 1 || g.install_dir[g.install_dir.size() - 2] != '/');
    ASSERT_EQ(g.install_dir.find('\\'), std::string::npos);
    ASSERT_EQ(normalize_path_slashes(g.install_dir), g.install_dir);
  }
}

// Every reader over one input; what each answers must hold its own promises.
void run_every_reader(const std::string& input) {
  for (const auto& t : read_vdf_tokens(input)) ASSERT_LE(t.value.size(), input.size());
  (void)steam_library_paths(input);
  if (auto m = read_steam_manifest(input)) {
    ASSERT_NE(m->installdir, "Steamworks Shared");
  }
  if (auto e = read_epic_item(input)) {
    ASSERT_TRUE(core::valid_utf8(e->name));  // the JSON reader takes only UTF-8 strings
  }
  (void)read_riot_settings(input);
  (void)battlenet_title(input);
  const std::vector<uint8_t> bytes(input.begin(), input.end());
  const auto fields = read_protobuf_fields(bytes);
  for (const auto& f : fields) {
    ASSERT_GE(f.data.data(), bytes.data());
    ASSERT_LE(f.data.data() + f.data.size(), bytes.data() + bytes.size());
  }
  for (const auto& i : read_battlenet_installs(fields)) {
    ASSERT_TRUE(core::valid_utf8(i.product_code));
    ASSERT_TRUE(core::valid_utf8(i.install_path));
  }
  expect_finished(finish_installed_games({{input, input}}));
}

class MutationRun : public LauncherDesktopTest {};

}  // namespace

TEST_F(MutationRun, EveryReaderTakesEveryMutant) {
  const auto files = all_launcher_fixtures();
  ASSERT_GE(files.size(), 15u);
  Mutator m(0x5EEDF00D);
  size_t runs = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.rel);
    run_every_reader(f.bytes);
    for (int i = 0; i < 300; ++i) {
      run_every_reader(m.mutate(f.bytes, files));
      ++runs;
      if (HasFatalFailure()) return;
    }
  }
  // Deep nesting and long runs of one byte, which the mutants seldom reach.
  for (char c : {'{', '[', '"', '\\', '\x80', '\x0a'}) run_every_reader(std::string(200000, c));
  EXPECT_GT(runs, 4000u);
}

TEST_F(MutationRun, TheWholeScanOverMutatedMachines) {
  const auto files = all_launcher_fixtures();
  LauncherMachine machine("mutation");
  // The fixture machine copied into a folder of its own, where its files can be spoiled.
  for (const auto& f : files) {
    if (f.rel == "scenario.json" || f.rel == "README.md") continue;
    machine.write(f.rel.rfind("@generated/", 0) == 0 ? "generated/product.db" : f.rel, f.bytes);
  }
  auto scenario_for = [&](const std::string& steam_path_units) {
    std::string text = read_text_file(launcher_fixtures() + "/scenario.json");
    text = replace_all(text, "\"d:/steam\"", "{\"type\": \"sz\", \"units\": [" + steam_path_units + "]}");
    text = replace_all(text, "@FIXTURES@", machine.root().string());
    text = replace_all(text, "@GENERATED@", (machine.root() / "generated").string());
    return text;
  };
  const size_t handles_before = os::kernel::live_handles();
  Mutator m(0xC0FFEE);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    // One spoiled file, the rest as they were; now and then a spoiled registry value too.
    const auto& victim = files[m.pick(files.size())];
    const std::string rel = victim.rel.rfind("@generated/", 0) == 0 ? "generated/product.db" : victim.rel;
    if (victim.rel != "scenario.json" && victim.rel != "README.md") machine.write(rel, m.mutate(victim.bytes, files));
    std::string units = "100, 58, 47, 115, 116, 101, 97, 109";  // d:/steam
    if (round % 5 == 0) {
      units.clear();
      for (size_t n = m.pick(12); n > 0; --n) units += std::to_string(m.pick(0x10000)) + ", ";
      units += "0";
    }
    auto d = os::sim::parse_scenario_text(scenario_for(units));
    ASSERT_TRUE(d) << d.error();
    os::sim::World::global().load(std::move(*d));
    expect_finished(scan_launcher_installs());
    if (HasFatalFailure()) return;
    if (victim.rel != "scenario.json" && victim.rel != "README.md") machine.write(rel, victim.bytes);
  }
  EXPECT_EQ(os::kernel::live_handles(), handles_before);
}
