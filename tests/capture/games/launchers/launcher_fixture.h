#pragma once
// The launcher fixtures' desktop (tests/fixtures/launchers/scenario.json) loaded into the
// global World with its folders filled in, and small machines written into a temporary folder.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "capture/games/launchers.h"
#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"

namespace vedur::capture::games {
inline void PrintTo(const InstalledGame& g, std::ostream* os) { *os << "{\"" << g.name << "\", \"" << g.install_dir << "\"}"; }
}  // namespace vedur::capture::games

namespace vedur::launcher_test {

inline std::string launcher_fixtures() { return std::string(VEDUR_FIXTURES) + "/launchers"; }

inline std::string read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Loads the fixtures' desktop; the built-in desktop comes back at the end of the test.
inline void load_launcher_desktop() {
  std::string text = read_text_file(launcher_fixtures() + "/scenario.json");
  text = replace_all(text, "@FIXTURES@", launcher_fixtures());
  text = replace_all(text, "@GENERATED@", VEDUR_GENERATED_FIXTURES);
  auto d = os::sim::parse_scenario_text(text);
  ASSERT_TRUE(d) << d.error();
  os::sim::World::global().load(std::move(*d));
}

// A machine in a folder of its own: files written under `root` (relative paths, '/'), a drive
// map, registry and environment as scenario JSON fragments.
class LauncherMachine {
 public:
  explicit LauncherMachine(const std::string& tag) {
    root_ = machines_folder() / ("vedur-launchers-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~LauncherMachine() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

  // Machines hold thousands of small files: in memory where the system offers a memory file
  // system, so that their making and removing does not wait on a disk other work shares.
  static std::filesystem::path machines_folder() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return ::testing::TempDir();
  }

  void write(const std::string& rel, const std::string& bytes) const {
    const auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }

  // Loads a desktop with these sections; "@ROOT@" in them stands for the folder.
  void load(const std::string& sections) const {
    const std::string text = replace_all("{" + sections + "}", "@ROOT@", root_.string());
    auto d = os::sim::parse_scenario_text(text);
    ASSERT_TRUE(d) << d.error() << "\n" << text;
    os::sim::World::global().load(std::move(*d));
  }

 private:
  std::filesystem::path root_;
};

// Puts the built-in desktop and an empty fault plan back after each test.
class LauncherDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { os::sim::FaultPlan::global().clear(); }
  void TearDown() override {
    os::sim::FaultPlan::global().clear();
    os::sim::World::global().load(os::sim::default_desktop());
  }
};

}  // namespace vedur::launcher_test
