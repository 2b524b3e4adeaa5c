// The simulated machine's inputs given to the real program: a scenario file or VEDUR_SCENARIO
// that is wrong (or is no file at all: a FIFO nobody writes, a device that never ends, a file
// far too large), a VEDUR_FAULTS text that is wrong, a VEDUR_THREAD_STACK that no thread could
// run on, and a backend setting that names no backend. The program reports each on standard
// error and in its log, and goes on with the built-in desktop, no faults, the default stack and
// the simulated backends.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// What the scenario path names when it is not a file holding the case's text.
enum class Special { None, Fifo, DevZero, Oversized };

struct Case {
  const char* name;
  std::string scenario;                   // written to a file when not empty
  bool scenario_by_env;                   // named by VEDUR_SCENARIO instead of --scenario
  std::map<std::string, std::string> env;
  std::string reported;                   // on standard error and in the log
  Special special = Special::None;
};

// The path the scenario argument names for a special case (made in `home`).
std::string special_scenario(const VedurHome& home, Special special) {
  switch (special) {
    case Special::Fifo: {
      const auto fifo = home.root / "desk.fifo";
      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      return fifo.string();
    }
    case Special::DevZero:
      return "/dev/zero";
    case Special::Oversized: {
      // A valid scenario's start, then far more than a scenario may hold (sparse on disk).
      const auto big = home.root / "big.json";
      std::ofstream(big) << "{\"audio\": \"";
      std::filesystem::resize_file(big, (std::uintmax_t{16} << 20) + 1);
      return big.string();
    }
    case Special::None:
      break;
  }
  return {};
}

// What a refused VEDUR_THREAD_STACK says.
std::string stack_refusal(const std::string& value) {
  return "VEDUR_THREAD_STACK: \"" + value +
         "\" is not a stack size: give a decimal byte count from 1048576 (1 MiB) to 1073741824 (1024 MiB); "
         "threads reserve the default 2097152 bytes";
}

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
      {"scenario is a FIFO nobody writes", "", true, {}, "desk.fifo: not a regular file; showing the built-in desktop",
       Special::Fifo},
      {"scenario is /dev/zero", "", false, {},
       "scenario: cannot read /dev/zero: not a regular file; showing the built-in desktop", Special::DevZero},
      {"scenario past 16 MiB", "", true, {}, "big.json: larger than 16777216 bytes; showing the built-in desktop",
       Special::Oversized},
      // One byte and 64 KiB of stack overflowed in the program's own threads; a count no system
      // can reserve, and one that wraps to it, made every thread start fail.
      {"a one-byte stack", "", false, {{"VEDUR_THREAD_STACK", "1"}}, stack_refusal("1")},
      {"a 64 KiB stack", "", false, {{"VEDUR_THREAD_STACK", "65536"}}, stack_refusal("65536")},
      {"a negative stack", "", false, {{"VEDUR_THREAD_STACK", "-1"}}, stack_refusal("-1")},
      {"a petabyte stack", "", false, {{"VEDUR_THREAD_STACK", "1000000000000000"}},
       stack_refusal("1000000000000000")},
      {"a stack in words", "", false, {{"VEDUR_THREAD_STACK", "8M"}}, stack_refusal("8M")},
      {"a control idle limit in words", "", false, {{"VEDUR_CONTROL_IDLE", "5s"}},
       "VEDUR_CONTROL_IDLE: \"5s\" is not a span: give a decimal count of milliseconds from 1000 to 30000; the "
       "control socket keeps its limits of 30 s"},
      {"toasts sent nowhere known", "", false, {{"VEDUR_TOASTS", "windows"}},
       "VEDUR_TOASTS: \"windows\" names no place for toasts (\"sim\" or \"linux\"); they go where the desktop "
       "puts them"},
  };
  // Every case's program starts at once, each in its own folder tree; then each is looked at.
  std::vector<std::unique_ptr<VedurHome>> homes;
  std::vector<std::unique_ptr<VedurProcess>> programs;
  for (const auto& c : cases) {
    const VedurHome& home = *homes.emplace_back(std::make_unique<VedurHome>());
    std::vector<std::string> args{"--headless"};
    auto env = c.env;
    if (c.special != Special::None) {
      const std::string path = special_scenario(home, c.special);
      if (c.scenario_by_env) env["VEDUR_SCENARIO"] = path;
      else args.push_back("--scenario=" + path);
    } else if (!c.scenario.empty()) {
      const auto path = home.root / "desk.json";
      std::ofstream(path) << c.scenario;
      if (c.scenario_by_env) env["VEDUR_SCENARIO"] = path.string();
      else args.push_back("--scenario=" + path.string());
    }
    programs.push_back(std::make_unique<VedurProcess>(home, args, env));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const VedurHome& home = *homes[i];
    VedurProcess& vedur = *programs[i];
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

// The smallest stack VEDUR_THREAD_STACK admits carries the program's busiest threads: a share
// encodes and sends while instant replay fills its ring and saves a clip from it, and nothing
// has overflowed a stack by then (the program is still running, its crash log holds no fatal
// signal). The program is ended from outside then: how it stops is not what this is about.
TEST(VedurProcessMachineInputs, TheSmallestAdmittedStackRunsAShareAndAReplay) {
  VedurHome home;
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_len = sizeof at;
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
  struct CloseReceiver {
    int fd;
    ~CloseReceiver() { ::close(fd); }
  } close_receiver{receiver};

  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_THREAD_STACK", "1048576"}});
  ControlClient client(home.control_socket());
  const json targets = value(client.call("list_capture_targets"));
  ASSERT_FALSE(targets.empty());
  const json started = client.call(
      "start_native_capture",
      {{"targetId", targets[0]["id"]}, {"ip", "127.0.0.1"}, {"port", ntohs(at.sin_port)},
       {"ssrc", 1111}, {"payloadType", 96}, {"bitrateBps", 2'000'000}, {"maxWidth", 1280},
       {"maxHeight", 720}, {"fps", 30}, {"codec", "h264"}, {"h264Baseline", false}, {"svc", false},
       {"rtxSsrc", 1112}, {"rtxPt", 97}});
  ASSERT_EQ(started["type"], "resolve") << started.dump();
  json stats;
  EXPECT_TRUE(vedur.eventually([&] {
    stats = client.call("get_native_capture_stats");
    return stats["type"] == "resolve" && stats["value"].is_object() &&
           stats["value"].value("frames_encoded", uint64_t{0}) >= 30;
  })) << stats.dump() << " " << client.call("get_native_capture_error").dump();

  ASSERT_EQ(client.call("start_instant_replay", {{"width", 1280}, {"height", 720}, {"fps", 30},
                                                 {"bitrateKbps", 4000}, {"codec", "av1"},
                                                 {"gameOnly", false}, {"windowSeconds", 30}})["type"],
            "resolve");
  json saved;
  EXPECT_TRUE(vedur.eventually([&] {
    saved = client.call("save_instant_replay_clip");
    if (saved["type"] == "resolve") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // between cuts: each asks the program for work
    return false;
  })) << saved.dump();
  if (saved["type"] == "resolve") {
    EXPECT_GT(saved["value"]["sizeBytes"].get<uint64_t>(), 0u) << saved.dump();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(vedur.pid(), &status, WNOHANG), 0) << "the program ended by itself: " << vedur.err();
  EXPECT_EQ(slurp(home.crash_log()).find("[FATAL]"), std::string::npos) << slurp(home.crash_log());
  EXPECT_EQ(vedur.err().find("VEDUR_THREAD_STACK"), std::string::npos) << vedur.err();
}
