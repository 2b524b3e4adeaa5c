#include "os/sim/world.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "core/text.h"
#include "os/sim/json_input.h"
#include "os/sim/scenario.h"

using namespace vedur::os::sim;
using namespace std::chrono_literals;
using vedur::core::utf16_to_utf8_lossy;

namespace {

const Window* by_key(const std::vector<Window>& ws, const std::string& key) {
  for (const auto& w : ws) {
    if (w.key == key) return &w;
  }
  return nullptr;
}

uint32_t pixel(const Image& img, int32_t x, int32_t y) {
  const uint8_t* p = img.bgra.data() + (static_cast<size_t>(y) * img.width + x) * 4;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

Desktop small_desktop() {
  auto d = parse_scenario_text(R"({
    "selfPid": 10,
    "monitors": [{"handle": 1001, "rect": [0, 0, 400, 300], "primary": true},
                 {"handle": 1002, "rect": [400, 0, 600, 100], "refreshHz": 75}],
    "processes": [{"pid": 10, "image": "C:\\app\\self.exe"},
                  {"pid": 20, "parent": 10, "image": "C:\\app\\child.exe", "audio": {"toneHz": 500, "level": 0.5}},
                  {"pid": 30, "parent": 20, "image": "C:\\app\\grandchild.exe"},
                  {"pid": 40, "parent": 1, "image": "C:\\other\\other.exe"}],
    "windows": [{"key": "top", "pid": 20, "class": "Top", "title": "top", "rect": [50, 50, 150, 120],
                 "picture": {"kind": "static", "color": "#FF0000"}},
                {"key": "game", "handle": 5000, "pid": 40, "class": "Game", "title": "game",
                 "rect": [0, 0, 400, 300], "picture": {"kind": "moving"}},
                {"key": "dialog", "pid": 40, "class": "Dlg", "owner": "game", "rect": [10, 10, 60, 60]}]
  })");
  EXPECT_TRUE(d) << d.error();
  return d ? *d : Desktop{};
}

}  // namespace

TEST(Scenario, BuiltInDesktopIsComplete) {
  Desktop d = default_desktop();
  ASSERT_EQ(d.monitors.size(), 2u);
  EXPECT_TRUE(d.monitors[0].primary);
  EXPECT_FALSE(d.monitors[1].primary);
  EXPECT_EQ(utf16_to_utf8_lossy(d.monitors[0].device), "\\\\.\\DISPLAY1");

  const Window* game = by_key(d.windows, "game");
  const Window* launcher = by_key(d.windows, "launcher");
  ASSERT_TRUE(game && launcher);
  EXPECT_EQ(game->picture.kind, Picture::Kind::Moving);

  World world(d);
  auto game_proc = world.process(game->pid);
  auto launcher_proc = world.process(launcher->pid);
  ASSERT_TRUE(game_proc && launcher_proc);
  EXPECT_EQ(utf16_to_utf8_lossy(game_proc->exe_file), "League of Legends.exe");
  EXPECT_EQ(utf16_to_utf8_lossy(launcher_proc->exe_file), "LeagueClientUx.exe");
  EXPECT_TRUE(game_proc->audio);
  EXPECT_EQ(game_proc->parent_pid, launcher_proc->pid);

  // The web view's browser tree plays something, so excluding it is observable.
  const auto tree = world.process_tree(world.webview_browser_pid());
  ASSERT_EQ(tree.size(), 4u);
  bool tree_plays = false;
  for (uint32_t pid : tree) tree_plays = tree_plays || world.audio_of(pid).has_value();
  EXPECT_TRUE(tree_plays);
  EXPECT_TRUE(world.process(world.self_pid()));
  EXPECT_EQ(world.gpu().vendor_id, 0x10DEu);
  EXPECT_TRUE(world.gpu().nvenc.present);
}

TEST(Scenario, RejectsMalformedDescriptions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "scenario: expected an object"},
      {"{", "scenario: not valid JSON"},
      {R"({"windows": [{"titel": "x"}]})", "scenario: unknown key \"titel\" in window 0"},
      {R"({"windows": [{"rect": [0, 0, 10]}]})", "scenario: \"rect\" of window 0 must be [left, top, right, bottom]"},
      {R"({"windows": [{"owner": "nobody"}]})", "scenario: window 0 names an unknown owner \"nobody\""},
      {R"({"windows": [{"titleUnits": [65, 70000]}]})", "scenario: \"titleUnits\" of window 0 must hold UTF-16 code units"},
      {R"({"processes": [{"pid": 7}, {"pid": 7}]})", "scenario: process id 7 appears twice"},
      {R"({"processes": [{"pid": -1}]})", "scenario: \"pid\" of process 0 must be a non-negative integer"},
      {R"({"processes": [{"audio": {"toneHz": 0}}]})", "scenario: process 0 audio needs toneHz > 0 and a level in 0..1"},
      {R"({"monitors": [{"handle": 5, "rect": [0, 0, 10, 10]}], "windows": [{"handle": 5}]})", "scenario: handle 5 appears twice"},
      {R"({"windows": [{"picture": {"kind": "video"}}]})", "scenario: unknown picture kind \"video\" in window 0 picture"},
      {R"({"windows": [{"classIcon": {"color": "red"}}]})", "scenario: \"color\" of window 0 classIcon must be a colour \"#RRGGBB\""},
      // Values of the wrong JSON type, named by their field.
      {R"({"processes": [{"icon": {"kind": 5}}]})", "scenario: \"kind\" of process 0 icon must be a text"},
      {R"({"windows": [{"picture": {"kind": true}}]})", "scenario: \"kind\" of window 0 picture must be a text"},
      {R"({"windows": [{"key": 3}]})", "scenario: \"key\" of window 0 must be a text"},
      {R"({"windows": [{"visible": "yes"}]})", "scenario: \"visible\" of window 0 must be true or false"},
      {R"({"windows": [{"pid": 1.5}]})", "scenario: \"pid\" of window 0 must be a non-negative integer"},
      {R"({"gpu": {"description": 7}})", "scenario: \"description\" of gpu must be a text"},
      {R"({"gpu": {"video": "no"}})", "scenario: \"video\" of gpu must be true or false"},
      {R"({"gpu": {"maxFeatureLevel": -1}})", "scenario: \"maxFeatureLevel\" of gpu must be a non-negative integer"},
      {R"({"gpu": {"umdVersion": 31}})", "scenario: \"umdVersion\" of gpu must be a version \"a.b.c.d\" or null"},
      // The GPU's driver version and its encoder runtimes.
      {R"({"gpu": {"umdVersion": "31.0.15"}})", "scenario: \"umdVersion\" of gpu must be a version \"a.b.c.d\" or null"},
      {R"({"gpu": {"umdVersion": "31.0.15.70000"}})", "scenario: \"umdVersion\" of gpu must be a version \"a.b.c.d\" or null"},
      {R"({"gpu": {"vendorID": 4318}})", "scenario: unknown key \"vendorID\" in gpu"},
      {R"({"gpu": {"nvenc": true}})", "scenario: gpu nvenc must be an object"},
      {R"({"gpu": {"nvenc": {"maxSession": 3}}})", "scenario: unknown key \"maxSession\" in gpu nvenc"},
      {R"({"gpu": {"nvenc": {"apiVersion": 13}}})", "scenario: \"apiVersion\" of gpu nvenc must be a text"},
      {R"({"gpu": {"nvenc": {"apiVersion": "13"}}})", "scenario: \"apiVersion\" of gpu nvenc must be a version \"major.minor\""},
      {R"({"gpu": {"nvenc": {"apiVersion": "12.16"}}})", "scenario: \"apiVersion\" of gpu nvenc must be a version \"major.minor\""},
      {R"({"gpu": {"nvenc": {"apiVersion": "13.0.1"}}})", "scenario: \"apiVersion\" of gpu nvenc must be a version \"major.minor\""},
      {R"({"gpu": {"amf": {"runtimeVersion": "1.4"}}})", "scenario: \"runtimeVersion\" of gpu amf must be a version \"a.b.c.d\""},
      {R"({"gpu": {"nvenc": {"codecs": "av1"}}})", "scenario: \"codecs\" of gpu nvenc must be an array"},
      {R"({"gpu": {"nvenc": {"codecs": ["hevc"]}}})", "scenario: \"codecs\" of gpu nvenc may hold only \"av1\" and \"h264\""},
      {R"({"gpu": {"amf": {"codecs": ["h264", "h264"]}}})", "scenario: \"codecs\" of gpu amf names \"h264\" twice"},
      {R"({"gpu": {"nvenc": {"tenBit": 1}}})", "scenario: \"tenBit\" of gpu nvenc must be true or false"},
      {R"({"gpu": {"nvenc": {"temporalLayers": 0}}})", "scenario: \"temporalLayers\" of gpu nvenc must be 1 to 8"},
      {R"({"gpu": {"nvenc": {"temporalLayers": 9}}})", "scenario: \"temporalLayers\" of gpu nvenc must be 1 to 8"},
      {R"({"gpu": {"nvenc": {"reportedTemporalLayers": 0}}})", "scenario: \"reportedTemporalLayers\" of gpu nvenc must be 1 to 8"},
      {R"({"gpu": {"amf": {"reportedTemporalLayers": 2}}})", "scenario: unknown key \"reportedTemporalLayers\" in gpu amf"},
      {R"({"gpu": {"nvenc": {"maxSessions": -1}}})", "scenario: \"maxSessions\" of gpu nvenc must be a non-negative integer"},
      {R"({"gpu": {"amf": {"present": "yes"}}})", "scenario: \"present\" of gpu amf must be true or false"},
      {R"({"gpu": {"mfEncoders": {}}})", "scenario: \"mfEncoders\" of gpu must be an array"},
      {R"({"gpu": {"mfEncoders": [{"name": "x"}]}})", "scenario: gpu mfEncoders 0 needs a \"codec\""},
      {R"({"gpu": {"mfEncoders": [{"codec": "h264"}, {"codec": "vp9"}]}})", "scenario: \"codec\" of gpu mfEncoders 1 must be \"av1\" or \"h264\""},
      {R"({"gpu": {"mfEncoders": [{"codec": "av1", "sync": true}]}})", "scenario: unknown key \"sync\" in gpu mfEncoders 0"},
      {R"({"capture": {"borderRequired": 0}})", "scenario: \"borderRequired\" of capture must be true or false"},
      {R"({"selfPid": "6200"})", "scenario: \"selfPid\" of the scenario must be a non-negative integer"},
      // Icon sizes the system cannot hold.
      {R"({"processes": [{"icon": {"size": 0}}]})", "scenario: \"size\" of process 0 icon must be 1 to 256 pixels"},
      {R"({"processes": [{"icon": {"size": -4}}]})", "scenario: \"size\" of process 0 icon must be 1 to 256 pixels"},
      {R"({"windows": [{"classIcon": {"size": 100000}}]})", "scenario: \"size\" of window 0 classIcon must be 1 to 256 pixels"},
      // Monitors of no size or of an absurd one.
      {R"({"monitors": [{"rect": [0, 0, -5, 0]}]})", "scenario: \"rect\" of monitor 0 must be 0 to 16384 pixels wide and high"},
      {R"({"monitors": [{"rect": [-2147483648, 0, 2147483647, 1080]}]})", "scenario: \"rect\" of monitor 0 must be 0 to 16384 pixels wide and high"},
      {R"({"monitors": [{"rect": [0, 0, 100, 100], "work": [0, 0, 100, -1]}]})", "scenario: \"work\" of monitor 0 must be 0 to 16384 pixels wide and high"},
      {R"({"monitors": [{"rect": [0, 0, 100, 100], "refreshHz": 4000000000}]})", "scenario: \"refreshHz\" of monitor 0 must be at most 1000"},
      // Nesting is bounded before parsing, in strings too.
      {R"({"audio": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
       "scenario: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto d = parse_scenario_text(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error(), c.error);
  }
  // A million levels deep is an error, not a crash; brackets inside texts do not count.
  std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  auto d = parse_scenario_text(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "scenario: nested deeper than 64 levels");
  EXPECT_EQ(json_nesting_depth(R"({"a": "[[[[{{{{\"[[[["})"), 1u);
  EXPECT_TRUE(parse_scenario_text(R"({"windows": [{"title": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}]})"));
}

TEST(Scenario, GpuSectionDescribesTheHardwareProfile) {
  // A partly described runtime takes the defaults for what it leaves out; null or a missing
  // key is a runtime that is not installed.
  auto d = parse_scenario_text(R"({"gpu": {
      "vendorId": 4098, "deviceId": 29772, "umdVersion": "32.0.11037.4004",
      "nvenc": null,
      "amf": {"runtimeVersion": "1.4.35.7", "codecs": ["h264"], "tenBit": false,
              "temporalLayers": 1, "referenceInvalidation": false, "maxSessions": 2},
      "mfEncoders": [{"name": "AMDh264Encoder", "codec": "h264", "vendorId": 4098, "async": false},
                     {"codec": "av1"}]}})");
  ASSERT_TRUE(d) << d.error();
  const GpuAdapter& g = d->gpu;
  EXPECT_EQ(g.vendor_id, 0x1002u);
  EXPECT_EQ(g.driver_version, (uint64_t{32} << 48) | (uint64_t{11037} << 16) | 4004);
  EXPECT_FALSE(g.nvenc.present);
  EXPECT_TRUE(g.amf.present);
  EXPECT_EQ(g.amf.version, (uint64_t{1} << 48) | (uint64_t{4} << 32) | (uint64_t{35} << 16) | 7);
  EXPECT_FALSE(g.amf.av1);
  EXPECT_TRUE(g.amf.h264);
  EXPECT_FALSE(g.amf.ten_bit);
  EXPECT_EQ(g.amf.temporal_layers, 1u);
  EXPECT_FALSE(g.amf.reference_invalidation);
  EXPECT_EQ(g.amf.max_sessions, 2u);
  ASSERT_EQ(g.mf_encoders.size(), 2u);
  EXPECT_EQ(g.mf_encoders[0], (MfEncoderProfile{"AMDh264Encoder", MfEncoderProfile::Codec::H264, 0x1002, false}));
  EXPECT_EQ(g.mf_encoders[1], (MfEncoderProfile{"", MfEncoderProfile::Codec::Av1, 0, true}));

  auto partial = parse_scenario_text(R"({"gpu": {"umdVersion": null, "nvenc": {"apiVersion": "12.2"},
                                                   "amf": {"present": false}}})");
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_FALSE(partial->gpu.driver_version);
  EXPECT_EQ(partial->gpu.nvenc,
            (EncoderRuntimeProfile{true, (12u << 4) | 2u, true, true, true, 3, true, 8}));
  // A driver that reports fewer layers than it encodes.
  auto under = parse_scenario_text(R"({"gpu": {"nvenc": {"reportedTemporalLayers": 2}}})");
  ASSERT_TRUE(under) << under.error();
  EXPECT_EQ(under->gpu.nvenc, (EncoderRuntimeProfile{true, 13u << 4, true, true, true, 3, true, 8, 2}));
  EXPECT_FALSE(partial->gpu.amf.present);
  EXPECT_TRUE(partial->gpu.mf_encoders.empty());

  // The built-in desktop runs on an NVIDIA adapter with NVENC 13.0 for AV1 and H.264 and the
  // platform's hardware transforms of that vendor.
  const GpuAdapter builtin = default_desktop().gpu;
  EXPECT_EQ(builtin.vendor_id, 0x10DEu);
  EXPECT_EQ(builtin.nvenc, (EncoderRuntimeProfile{true, 13u << 4, true, true, true, 3, true, 8}));
  EXPECT_FALSE(builtin.amf.present);
  ASSERT_EQ(builtin.mf_encoders.size(), 2u);
  EXPECT_EQ(builtin.mf_encoders[0].codec, MfEncoderProfile::Codec::Av1);
}

TEST(Scenario, GlobalWorldReadsNoEnvironmentUntilAsked) {
  // The process's World is the built-in desktop whatever VEDUR_SCENARIO says; only
  // load_global_world reads the variable, and a bad file there is an error, not a crash.
  const std::string path = ::testing::TempDir() + "/bad_scenario.json";
  {
    std::ofstream out(path);
    out << R"({"processes": [{"pid": 5, "icon": {"kind": 5}}]})";
  }
  ::setenv("VEDUR_SCENARIO", path.c_str(), 1);
  auto loaded = load_global_world(std::nullopt);
  ::unsetenv("VEDUR_SCENARIO");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "scenario: \"kind\" of process 0 icon must be a text (" + path + ")");
  EXPECT_EQ(World::global().monitors().size(), 2u) << "the built-in desktop";
  std::remove(path.c_str());
}

TEST(Scenario, KeepsRawUnitsOwnersAndForeignSections) {
  auto d = parse_scenario_text(R"({
    "audio": {"mixRate": 44100},
    "windows": [{"key": "a", "titleUnits": [71, 55356, 32]}, {"owner": "a"}]
  })");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->windows[0].title, (std::u16string{u'G', char16_t(0xD83C), u' '}));
  EXPECT_NE(d->windows[0].handle, 0u);
  EXPECT_EQ(d->windows[1].owner, d->windows[0].handle);
  EXPECT_EQ(d->sections["audio"], R"({"mixRate":44100})");
}

TEST(Scenario, CommandLineAndGlobalLoading) {
  const char* args1[] = {"vedur", "--headless", "--scenario", "/tmp/a.json"};
  EXPECT_EQ(scenario_argument(4, const_cast<char**>(args1)), "/tmp/a.json");
  const char* args2[] = {"vedur", "--scenario=/tmp/b.json"};
  EXPECT_EQ(scenario_argument(2, const_cast<char**>(args2)), "/tmp/b.json");
  const char* args3[] = {"vedur", "--scenario"};
  EXPECT_EQ(scenario_argument(2, const_cast<char**>(args3)), std::nullopt);

  const std::string path = ::testing::TempDir() + "/world_scenario.json";
  {
    std::ofstream out(path);
    out << R"({"monitors": [{"handle": 77, "rect": [0, 0, 800, 600], "primary": true}]})";
  }
  auto loaded = load_global_world(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, path);
  ASSERT_EQ(World::global().monitors().size(), 1u);
  EXPECT_EQ(World::global().monitors()[0].handle, 77u);

  auto missing = load_global_world(path + ".missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "scenario: cannot read " + path + ".missing: No such file or directory");
  EXPECT_EQ(World::global().monitors().size(), 2u) << "a bad file leaves the built-in desktop";
  std::remove(path.c_str());
}

TEST(World, MutationsAreSeenAndCounted) {
  World world(small_desktop());
  std::vector<Change> seen;
  const uint64_t id = world.subscribe([&](const Change& c) { seen.push_back(c); });
  const uint64_t gen = world.generation();

  ASSERT_TRUE(world.minimize(5000));
  EXPECT_EQ(world.window_frame(5000), (Rect{-32000, -32000, -31840, -31972}));
  ASSERT_TRUE(world.restore(5000));
  EXPECT_EQ(world.window_frame(5000), (Rect{0, 0, 400, 300}));
  ASSERT_TRUE(world.resize(5000, 63, 200));
  EXPECT_EQ(world.window_frame(5000), (Rect{0, 0, 63, 200}));

  // Ending the process closes its windows; their handles never come back.
  ASSERT_TRUE(world.end_process(40));
  EXPECT_FALSE(world.is_window(5000));
  EXPECT_FALSE(world.process(40));
  EXPECT_FALSE(world.minimize(5000));
  Window again;
  again.handle = 5000;
  EXPECT_NE(world.add_window(again), 5000u);
  EXPECT_EQ(world.windows().front().handle, world.window_order().front()) << "new windows open on top";

  EXPECT_GT(world.generation(), gen);
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[0].kind, Change::Kind::WindowChanged);
  bool closed = false, ended = false;
  for (const auto& c : seen) {
    closed = closed || (c.kind == Change::Kind::WindowClosed && c.handle == 5000);
    ended = ended || (c.kind == Change::Kind::ProcessEnded && c.handle == 40);
  }
  EXPECT_TRUE(closed && ended);
  world.unsubscribe(id);
  const size_t count = seen.size();
  ASSERT_TRUE(world.set_audio(20, std::nullopt));
  EXPECT_EQ(seen.size(), count);
  EXPECT_FALSE(world.audio_of(20));
}

// The program's own windows, as its shell tells of them: known by handle as windows of the
// program's process, one of them may be put in front, but the desktop neither lists them nor
// hands their handles to its own windows; a desktop loaded later keeps them; one ended is no
// window any more, and no longer in front.
TEST(World, TheProgramsOwnWindowsAreKnownByHandleButNotListed) {
  World world(small_desktop());
  const auto listed = world.window_order();
  constexpr uint64_t kOwn = 0x7E0010;
  world.add_own_window(kOwn, 10, u"Vedur");
  EXPECT_EQ(world.window_order(), listed);
  EXPECT_EQ(world.windows().size(), listed.size());
  ASSERT_TRUE(world.is_window(kOwn));
  EXPECT_EQ(world.window(kOwn)->pid, 10u);
  EXPECT_EQ(world.window(kOwn)->title, u"Vedur");
  ASSERT_TRUE(world.set_foreground_window(kOwn));
  EXPECT_EQ(world.foreground_window(), kOwn);
  EXPECT_EQ(world.foreground_pid(), 10u);

  world.load(small_desktop());
  EXPECT_TRUE(world.is_window(kOwn)) << "a desktop loaded later keeps the program's windows";
  Window other;
  other.handle = kOwn;
  EXPECT_NE(world.add_window(other), kOwn) << "the desktop's windows never take the handle";

  world.remove_own_window(kOwn);
  EXPECT_FALSE(world.is_window(kOwn));
  EXPECT_EQ(world.foreground_window(), 0u);
  EXPECT_EQ(world.foreground_pid(), 0u);
  EXPECT_FALSE(world.set_foreground_window(kOwn));
}

TEST(World, ProcessTreesAndMonitorLookup) {
  World world(small_desktop());
  EXPECT_EQ(world.process_tree(10), (std::vector<uint32_t>{10, 20, 30}));
  EXPECT_EQ(world.process_tree(40), (std::vector<uint32_t>{40}));
  EXPECT_TRUE(world.process_tree(99).empty());

  EXPECT_EQ(world.monitor_for_rect({380, 10, 480, 60}, false)->handle, 1002u) << "most overlap wins";
  EXPECT_FALSE(world.monitor_for_rect({700, 500, 800, 600}, false));
  EXPECT_EQ(world.monitor_for_rect({700, 50, 800, 60}, true)->handle, 1002u);
  EXPECT_EQ(world.virtual_screen(), (Rect{0, 0, 600, 300}));
}

TEST(World, MovingPicturesChangeAndCarryTheirTime) {
  World world(small_desktop());
  auto a = world.window_picture(5000, 1000ms);
  auto b = world.window_picture(5000, 1000ms);
  auto c = world.window_picture(5000, 1500ms);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->bgra, b->bgra) << "deterministic";
  EXPECT_NE(a->bgra, c->bgra);
  EXPECT_EQ(pixel(*c, 2, 0) & 0xFF, (1500u >> 8) & 0xFF);
  EXPECT_EQ(pixel(*c, 3, 0) & 0xFF, 1500u & 0xFF);

  const uint64_t top = world.window_order().front();
  auto s1 = world.window_picture(top, 0ms);
  auto s2 = world.window_picture(top, 9s);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->bgra, s2->bgra) << "static pictures stay still";
  EXPECT_EQ(s1->width, 100);
  EXPECT_EQ(s1->height, 70);
  for (size_t i = 3; i < s1->bgra.size(); i += 4) ASSERT_EQ(s1->bgra[i], 255);
}

TEST(World, CounterPicturesShowTheirTimeAsTheDocumentedCode) {
  auto d = parse_scenario_text(R"({"windows": [{"handle": 7000, "pid": 1, "rect": [0, 0, 333, 170],
                                                "picture": {"kind": "counter", "color": "#123456"}}]})");
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->windows.front().picture.kind, Picture::Kind::Counter);
  World world(*d);
  for (uint32_t ms : {0u, 1234u, 0xFFFFFFu, 0x1000002u}) {
    SCOPED_TRACE(ms);
    auto p = world.window_picture(7000, std::chrono::milliseconds(ms));
    ASSERT_TRUE(p);
    // The word: 24 bits of milliseconds, then the check byte (3 b2 + 5 b1 + 7 b0 + 0x5A).
    const uint32_t v = ms & 0xFFFFFF;
    const uint32_t word = v << 8 | (((v >> 16) * 3 + ((v >> 8) & 0xFF) * 5 + (v & 0xFF) * 7 + 0x5A) & 0xFF);
    for (int row = 0; row < 8; ++row) {
      for (int col = 0; col < 16; ++col) {
        const int bit = (row % 4) * 8 + col % 8;
        const uint32_t want = (word >> (31 - bit)) & 1 ? 0xFFFFFFu : 0u;
        // Every pixel of the cell, corners included.
        for (int y : {170 * row / 8, 170 * (row + 1) / 8 - 1}) {
          for (int x : {333 * col / 16, 333 * (col + 1) / 16 - 1}) {
            ASSERT_EQ(pixel(*p, x, y) & 0xFFFFFF, want) << "cell " << col << "," << row << " at " << x << "," << y;
          }
        }
      }
    }
  }
  auto a = world.window_picture(7000, 1000ms);
  auto b = world.window_picture(7000, 1001ms);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->bgra, b->bgra) << "a millisecond later is another picture";
}

TEST(World, MonitorShowsItsWindowsInZOrder) {
  World world(small_desktop());
  const uint64_t top = world.window_order().front();
  auto screen = world.monitor_picture(1001, 2s);
  auto game = world.window_picture(5000, 2s);
  auto front = world.window_picture(top, 2s);
  ASSERT_TRUE(screen && game && front);
  // Where the top window lies, it covers the game; elsewhere the game shows.
  EXPECT_EQ(pixel(*screen, 50 + 30, 50 + 40), pixel(*front, 30, 40));
  EXPECT_EQ(pixel(*screen, 300, 250), pixel(*game, 300, 250));

  // A minimised top window uncovers the game; a cloaked one too.
  ASSERT_TRUE(world.minimize(top));
  auto uncovered = world.monitor_picture(1001, 2s);
  EXPECT_EQ(pixel(*uncovered, 80, 90), pixel(*game, 80, 90));
  ASSERT_TRUE(world.restore(top));
  ASSERT_TRUE(world.set_cloaked(top, true));
  EXPECT_EQ(world.monitor_picture(1001, 2s)->bgra, uncovered->bgra);

  // The second monitor shows only the desktop: the game does not reach it.
  auto second = world.monitor_picture(1002, 2s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->width, 200);
  EXPECT_EQ(pixel(*second, 0, 50), pixel(*second, 199, 50)) << "a flat background row";

  // The region between the monitors is black.
  std::vector<uint8_t> buf(10 * 10 * 4, 0xAB);
  world.render_screen({590, 200, 600, 210}, 0ms, buf.data(), 40);
  EXPECT_EQ(buf, std::vector<uint8_t>(400, 0));

  EXPECT_FALSE(world.window_picture(424242, 0ms));
  EXPECT_FALSE(world.monitor_picture(424242, 0ms));
}

TEST(World, ConcurrentChangesAndPictures) {
  World world(small_desktop());
  std::atomic<bool> done{false};
  std::thread painter([&] {
    while (!done) {
      (void)world.monitor_picture(1001, 1s);
      (void)world.window_picture(5000, 1s);
    }
  });
  for (int i = 0; i < 200; ++i) {
    (void)world.minimize(5000);
    (void)world.resize(5000, 100 + i, 100 + i);
    (void)world.restore(5000);
    Window w;
    w.rect = {0, 0, 20, 20};
    const uint64_t h = world.add_window(w);
    (void)world.close_window(h);
  }
  done = true;
  painter.join();
  EXPECT_EQ(world.window_frame(5000), (Rect{0, 0, 299, 299}));
}
