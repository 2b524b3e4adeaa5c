// The simulated machine's inputs given to the real program: a scenario file or VEDUR_SCENARIO
// that is wrong, a VEDUR_FAULTS text that is wrong, and a backend setting that names no
// backend. The program reports each on standard error and in its log, and goes on with the
// built-in desktop, no faults and the simulated backends.

#include <gtest/gtest.h>

#include <fstream>

#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

struct Case {
  const char* name;
  std::string scenario;                   // written to a file when not empty
  bool scenario_by_env;                   // named by VEDUR_SCENARIO instead of --scenario
  std::map<std::string, std::string> env;
  std::string reported;                   // on standard error and in the log
};

std::string deep_nesting(size_t depth) {
  return "{\"audio\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

}  // namespace

TEST(VedurProcessMachineInputs, BadInputsAreReportedAndTheBuiltInDesktopShows) {
  const Case cases[] = {
      {"icon kind of the wrong type", R"({"processes": [{"pid": 5, "icon": {"kind": 5}}]})", false, {},
       "scenario: \"kind\" of process 0 icon must be a text"},
      {"icon size 0 by VEDUR_SCENARIO", R"({"processes": [{"pid": 5, "icon": {"size": 0}}]})", true, {},
       "scenario: \"size\" of process 0 icon must be 1 to 256 pixels"},
      {"absurd monitor", R"({"monitors": [{"rect": [0, 0, 2000000000, 1080]}]})", true, {},
       "scenario: \"rect\" of monitor 0 must be 0 to 16384 pixels wide and high"},
      {"nested a million deep", deep_nesting(1'000'000), false, {},
       "scenario: nested deeper than 64 levels"},
      {"faults of the wrong type", "", false,
       {{"VEDUR_FAULTS", R"([{"call": "generated_context", "kind": 5}])"}},
       "VEDUR_FAULTS: faults: \"kind\" of fault 0 must be a text; no faults planned"},
      {"faults not JSON", "", false, {{"VEDUR_FAULTS", "[{"}},
       "VEDUR_FAULTS: faults: not valid JSON; no faults planned"},
      {"delay too long", "", false,
       {{"VEDUR_FAULTS", R"([{"call": "GetDC", "kind": "delay", "delayMs": 99999999999}])"}},
       "VEDUR_FAULTS: faults: \"delayMs\" of fault 0 must be an integer from 0 to 600000; no faults planned"},
      // A backend setting that names no backend is reported, and the simulated one stays.
      {"unknown input backend", "", false, {{"VEDUR_INPUT", "X11"}},
       "VEDUR_INPUT must be \"sim\" or \"x11\", not \"X11\"; the binds hear the simulated keyboard"},
      {"unknown power backend", "", false, {{"VEDUR_POWER_BACKEND", "systemd"}},
       "VEDUR_POWER_BACKEND must be \"sim\" or \"logind\", not \"systemd\"; keep-awake uses the simulated power "
       "requests"},
      {"unknown sound backend", "", false, {{"VEDUR_SOUND_BACKEND", "alsa"}},
       "VEDUR_SOUND_BACKEND must be \"sim\" or \"pulse\", not \"alsa\"; sounds play on the simulated audio engine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VedurHome home;
    std::vector<std::string> args{"--headless"};
    auto env = c.env;
    if (!c.scenario.empty()) {
      const auto path = home.root / "desk.json";
      std::ofstream(path) << c.scenario;
      if (c.scenario_by_env) env["VEDUR_SCENARIO"] = path.string();
      else args.push_back("--scenario=" + path.string());
    }
    VedurProcess vedur(home, args, env);
    {
      ControlClient client(home.control_socket());
      const json reply = client.call("list_capture_targets");
      EXPECT_EQ(reply["type"], "resolve") << reply.dump();
      EXPECT_EQ(reply["value"].size(), 10u) << "the built-in desktop";
      client.call("quit_now");
    }
    EXPECT_EQ(vedur.wait(), 0);
    EXPECT_NE(vedur.err().find(c.reported), std::string::npos) << vedur.err();
    const std::string log = slurp(home.log_file());
    EXPECT_NE(log.find(c.reported), std::string::npos) << log;
  }
}
