#include "shell/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "capture/platform/source_wait.h"
#include "capture/session/slots.h"
#include "capture/session/stats.h"
#include "core/runtime.h"
#include "core/thread.h"
#include "os/sim/fault_plan.h"
#include "shell/shell_commands.h"
#include "shell/slots.h"
#include "support/gate.h"
#include "support/wait.h"

using namespace vedur;
using namespace vedur::shell;
using vedur::capture::session::kUnknownWatchers;
using vedur::capture::session::recording_armed;
using vedur::capture::session::stream_watchers;
using vedur::capture::session::viewer_joined;
using os::shell::Answer;
using os::shell::Bytes;
using os::shell::CommandRequest;
using nlohmann::json;

namespace {

// An application with no backend: managed state only.
std::shared_ptr<os::shell::AppCore> make_app(bool with_launch_url,
                                             std::optional<std::string> url = std::nullopt) {
  auto core = std::make_shared<os::shell::AppCore>();
  core->self = core;
  if (with_launch_url) {
    core->states.emplace_back(std::type_index(typeid(command::LaunchUrl)),
                              std::make_shared<command::LaunchUrl>(std::move(url)));
  }
  return core;
}

struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Answer> answer;
  std::thread::id answered_on;

  std::optional<Answer> now() {
    std::lock_guard lock(mutex);
    return answer;
  }

  Answer wait() {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, test::kPatience, [&] { return answer.has_value(); }));
    return answer.value_or(Answer{Answer::Kind::Reject, "\"no answer\"", {}});
  }
};

CommandRequest make_request(std::string name, os::shell::Payload payload,
                            const std::shared_ptr<os::shell::AppCore>& app,
                            std::shared_ptr<Outcome> out) {
  CommandRequest r;
  r.name = std::move(name);
  r.payload = std::move(payload);
  r.app = os::shell::AppHandle(app);
  r.responder = os::shell::Responder(r.name, [out](Answer a) {
    {
      std::lock_guard lock(out->mutex);
      out->answer = std::move(a);
      out->answered_on = std::this_thread::get_id();
    }
    out->cv.notify_all();
  });
  return r;
}

// Dispatches and waits for the answer (async commands answer from the runtime: the process's,
// or `runtime` when given).
Answer call(const std::string& name, os::shell::Payload payload,
            const std::shared_ptr<os::shell::AppCore>& app = make_app(true),
            core::Runtime* runtime = nullptr) {
  auto out = std::make_shared<Outcome>();
  auto request = make_request(name, std::move(payload), app, out);
  bool handled = runtime ? dispatch_command_on(*runtime, std::move(request))
                         : dispatch_command(std::move(request));
  EXPECT_TRUE(handled) << name;
  return out->wait();
}

std::string rejection(const Answer& a) {
  EXPECT_EQ(a.kind, Answer::Kind::Reject) << a.json;
  return json::parse(a.json).get<std::string>();
}

json value(const Answer& a) {
  EXPECT_EQ(a.kind, Answer::Kind::Json) << a.json;
  return json::parse(a.json);
}

// Every command the page may call: its name, its parameters (key and kind, in declaration
// order) and its execution kind, as the page relies on them.
struct ExpectedCommand {
  std::string_view name;
  std::vector<ParamSpec> params;
  Exec exec;
};

const std::vector<ExpectedCommand>& expected_commands() {
  using K = ParamKind;
  constexpr Exec S = Exec::Sync, A = Exec::Async, P = Exec::Blocking;
  const ParamSpec app{"", K::App};
  static const std::vector<ExpectedCommand> rows = {
      // Shell.
      {"quit_now", {}, S},
      {"frontend_log", {{"level", K::Text}, {"message", K::Text}}, S},
      {"take_launch_url", {{"", K::LaunchUrlState}}, S},
      {"set_close_to_tray", {{"enabled", K::Bool}}, S},
      {"set_shell_labels", {app, {"labels", K::Labels}}, S},
      {"set_window_rounded", {app, {"rounded", K::Bool}}, S},
      {"get_system_idle_ms", {}, S},
      // Desktop.
      {"set_unread_badge", {app, {"count", K::U32}}, S},
      {"show_notification",
       {{"title", K::Text}, {"body", K::Text}, {"context", K::OptText}, {"iconData", K::OptText},
        {"iconKey", K::OptText}, {"tag", K::OptText}, {"suppressPopup", K::Bool}, {"count", K::U32}},
       S},
      {"clear_notification", {{"tag", K::Text}}, S},
      {"set_keep_awake", {{"level", K::Text}}, S},
      {"sync_clip_hotkey", {app, {"bind", K::OptText}}, S},
      {"sync_voice_hotkey", {app, {"action", K::Text}, {"bind", K::OptText}}, S},
      {"start_activity_watcher", {app}, S},
      {"get_current_activity", {}, P},
      // Capture.
      {"start_native_capture",
       {app, {"targetId", K::Text}, {"ip", K::Text}, {"port", K::U16}, {"ssrc", K::U32},
        {"payloadType", K::U8}, {"bitrateBps", K::U32}, {"maxWidth", K::U32}, {"maxHeight", K::U32},
        {"fps", K::U32}, {"codec", K::Text}, {"h264Baseline", K::Bool}, {"svc", K::Bool},
        {"ssrcLo", K::OptU32}, {"ssrcMid", K::OptU32}, {"rtxSsrc", K::OptU32}, {"rtxPt", K::OptU8},
        {"rtxSsrcLo", K::OptU32}, {"rtxSsrcMid", K::OptU32}, {"srtpSendKey", K::OptText},
        {"srtpRecvKey", K::OptText}},
       S},
      {"stop_native_capture", {}, S},
      {"stop_native_capture_sync", {}, P},
      {"switch_capture_target", {{"targetId", K::Text}}, S},
      {"set_stream_watchers", {{"count", K::U32}, {"midDemand", K::OptU32}, {"lowDemand", K::OptU32}}, S},
      {"notify_viewer_joined", {}, S},
      {"enable_native_capture_preview", {{"channel", K::Channel}}, S},
      {"disable_native_capture_preview", {}, S},
      {"native_capture_waiting_for_source", {}, S},
      {"get_native_capture_error", {}, S},
      {"get_backends_passed_over", {}, S},
      {"get_native_capture_stats", {}, S},
      {"take_encode_window_stats", {}, S},
      {"start_bitstream_recording", {app}, S},
      {"stop_bitstream_recording", {}, S},
      {"detect_hw_video_codec", {{"share", K::OptBool}}, P},
      {"encoder_simulcast_enabled", {}, S},
      {"encoder_temporal_svc_enabled", {}, P},
      // Capture sources and audio.
      {"list_capture_targets", {}, P},
      {"get_capture_thumbnail", {{"targetId", K::Text}}, P},
      {"start_native_audio",
       {{"targetId", K::Text}, {"ip", K::Text}, {"port", K::U16}, {"ssrc", K::U32},
        {"payloadType", K::U8}, {"srtpKey", K::OptText}},
       S},
      {"stop_native_audio", {}, S},
      {"get_native_audio_error", {}, S},
      {"set_clip_mic", {{"label", K::OptText}}, S},
      // Games.
      {"detect_running_games", {app}, P},
      {"resolve_games", {app, {"keys", K::TextList}}, P},
      // Replay and clips.
      {"start_instant_replay",
       {app, {"width", K::U32}, {"height", K::U32}, {"fps", K::U32}, {"bitrateKbps", K::U32},
        {"codec", K::Text}, {"gameOnly", K::Bool}, {"windowSeconds", K::U32}},
       S},
      {"stop_instant_replay", {}, P},
      {"stop_instant_replay_sync", {}, P},
      {"save_instant_replay_clip", {app}, P},
      {"list_local_clips", {app}, P},
      {"read_local_clip", {app, {"path", K::Text}}, P},
      {"delete_local_clip", {app, {"path", K::Text}}, P},
      {"get_clips_dir", {app}, S},
      {"set_clips_dir", {app, {"path", K::OptText}}, P},
      {"trim_clip", {{"", K::Request}}, A},
      {"mix_clip_audio", {{"", K::Request}}, A},
  };
  return rows;
}

// "key: kind; ..." in declaration order.
std::string describe(const std::vector<ParamSpec>& params) {
  static const char* const kinds[] = {"text",      "bool",     "8-bit",    "16-bit",  "32-bit",
                                      "texts",     "opt text", "opt bool", "opt 8-bit",
                                      "opt 32-bit", "channel", "labels",   "app",     "state",
                                      "request"};
  static_assert(std::size(kinds) == static_cast<size_t>(ParamKind::Request) + 1);
  std::string out;
  for (const auto& p : params) out += fmt::format("{}: {}; ", p.key, kinds[static_cast<size_t>(p.kind)]);
  return out;
}

}  // namespace

TEST(CommandTable, EveryCommandHasItsParametersAndExecutionKind) {
  const auto& rows = expected_commands();
  ASSERT_EQ(rows.size(), 52u);
  std::set<std::string_view> expected_names;
  for (const auto& row : rows) {
    expected_names.insert(row.name);
    const CommandSpec* spec = find_command(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    EXPECT_EQ(describe(spec->params), describe(row.params)) << row.name;
    EXPECT_EQ(spec->exec, row.exec) << row.name << " (0 sync, 1 async, 2 blocking)";
  }
  ASSERT_EQ(expected_names.size(), 52u);
  std::set<std::string_view> table_names;
  for (const auto& c : command_table()) {
    table_names.insert(c.name);
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(table_names, expected_names) << "the table holds these commands and no other";
}

TEST(CommandTable, NamesComeInTheirLengthGroups) {
  std::set<size_t> lengths;
  for (const auto& c : command_table()) lengths.insert(c.name.size());
  EXPECT_EQ(lengths, (std::set<size_t>{8, 9, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24, 25,
                                       28, 29, 30, 33}));
}

TEST(Dispatch, AnAsyncCommandTheRuntimeDropsIsRejectedWhenTheRuntimeShutsDown) {
  core::Runtime rt(1, 1);
  auto gate = std::make_shared<test::Gate>();
  test::OpenOnExit release(*gate);
  (void)rt.spawn_blocking([gate] { gate->enter(); });  // holds the only blocking thread
  ASSERT_TRUE(gate->wait_inside(1));
  auto out = std::make_shared<Outcome>();
  ASSERT_TRUE(dispatch_command_on(rt, make_request("list_local_clips", json::object(), make_app(true), out)));
  EXPECT_FALSE(out->now()) << "pending while queued";
  EXPECT_FALSE(rt.shutdown(std::chrono::milliseconds(50)));
  auto answer = out->now();
  ASSERT_TRUE(answer) << "answered by the shutdown itself, not whenever the task is freed";
  EXPECT_EQ(rejection(*answer),
            "command list_local_clips ended without an answer: the async runtime shut down "
            "before it ran");
  EXPECT_EQ(out->answered_on, std::this_thread::get_id());
  // A runtime that has shut down takes no new command; the call is still answered.
  EXPECT_EQ(rejection(call("list_local_clips", json::object(), make_app(true), &rt)),
            "the async runtime has shut down");
}

// The commands of the next tests: each counts its runs.
std::atomic<int> g_runs{0};
Result<Reply> counts_its_runs(Call&) {
  ++g_runs;
  return Reply::null();
}

// Holds the only thread of `exec`'s kind in a runtime of one of each, in `gate`, until it opens;
// true once it is held.
bool hold_the_only_thread(core::Runtime& rt, Exec exec, const std::shared_ptr<test::Gate>& gate) {
  auto holder = [gate] { gate->enter(); };
  const bool taken = static_cast<bool>(exec == Exec::Async ? rt.spawn(holder) : rt.run_blocking(holder));
  return taken && gate->wait_inside(1);
}

// A command off the event loop still waiting for a thread when its application's calls close
// (its exit goes ahead) is answered with their text at once, on the closing thread, and never
// runs; one that comes after is answered the same, and never runs either.
TEST(Dispatch, ACallTheExitOvertakesIsAnsweredWithItsTextAndNeverRuns) {
  const std::string kWhy = "the application is shutting down";
  for (const Exec exec : {Exec::Async, Exec::Blocking}) {
    SCOPED_TRACE(exec == Exec::Async ? "on a worker" : "on the blocking pool");
    core::Runtime rt(1, 1);
    g_runs = 0;
    auto gate = std::make_shared<test::Gate>();
    test::OpenOnExit release(*gate);
    ASSERT_TRUE(hold_the_only_thread(rt, exec, gate));
    const CommandSpec counted{"counted", {}, exec, counts_its_runs};
    auto waiting = std::make_shared<Outcome>();
    auto app = make_app(true);
    start_command(counted, make_request("counted", json::object(), app, waiting), &rt);
    EXPECT_FALSE(waiting->now()) << "pending while queued";
    EXPECT_EQ(app->calls->close(kWhy), 1u);
    auto answer = waiting->now();
    ASSERT_TRUE(answer) << "answered by the close itself";
    EXPECT_EQ(rejection(*answer), kWhy);
    EXPECT_EQ(waiting->answered_on, std::this_thread::get_id());
    auto late = std::make_shared<Outcome>();
    start_command(counted, make_request("counted", json::object(), app, late), &rt);
    ASSERT_TRUE(late->now()) << "answered as it was queued";
    EXPECT_EQ(rejection(*late->now()), kWhy);
    gate->open();
    EXPECT_TRUE(rt.shutdown(test::kPatience));
    EXPECT_EQ(g_runs.load(), 0);
  }
}

// A call answered while it waits for a thread, by another than its call group (the exit answers
// every call still owed), never runs once a thread comes free: the next call of its lane, queued
// after it, is the only one that runs.
TEST(Dispatch, ACallAnsweredWhileItWaitsForAThreadNeverRuns) {
  const std::string kWhy = "the application is shutting down";
  for (const Exec exec : {Exec::Async, Exec::Blocking}) {
    SCOPED_TRACE(exec == Exec::Async ? "on a worker" : "on the blocking pool");
    core::Runtime rt(1, 1);
    g_runs = 0;
    auto gate = std::make_shared<test::Gate>();
    test::OpenOnExit release(*gate);
    ASSERT_TRUE(hold_the_only_thread(rt, exec, gate));
    const CommandSpec counted{"counted", {}, exec, counts_its_runs};
    auto app = make_app(true);
    auto answered = std::make_shared<Outcome>();
    CommandRequest request = make_request("counted", json::object(), app, answered);
    os::shell::Responder owed = request.responder;
    start_command(counted, std::move(request), &rt);
    auto next = std::make_shared<Outcome>();
    start_command(counted, make_request("counted", json::object(), app, next), &rt);
    EXPECT_FALSE(answered->now()) << "pending while queued";
    owed.reject(json(kWhy));
    gate->open();
    EXPECT_EQ(value(next->wait()), json(nullptr));
    EXPECT_EQ(rejection(*answered->now()), kWhy);
    EXPECT_EQ(g_runs.load(), 1) << "the call answered while it waited ran";
    EXPECT_TRUE(rt.shutdown(test::kPatience));
  }
}

TEST(Dispatch, ABlockingCommandWhoseThreadCannotStartIsAnsweredWithWhy) {
  core::Runtime rt(1, 4);
  core::set_thread_start_fault([](std::string_view name) { return name == "vedur-blocking" ? EAGAIN : 0; });
  std::vector<Answer> answers;
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"list_capture_targets", json::object()},
           {"get_capture_thumbnail", json{{"targetId", "monitor:65537"}}},
           {"detect_hw_video_codec", json{{"share", true}}},
           {"encoder_temporal_svc_enabled", json::object()}}) {
    answers.push_back(call(name, args, make_app(true), &rt));
  }
  core::set_thread_start_fault(nullptr);
  for (const Answer& a : answers) {
    EXPECT_EQ(rejection(a), "no thread could start for it: Resource temporarily unavailable (os error 11)");
  }
  EXPECT_TRUE(value(call("list_capture_targets", json::object(), make_app(true), &rt)).is_array())
      << "the pool starts threads again";
  EXPECT_TRUE(rt.shutdown(test::kPatience));
}

// The command of the next test: it keeps its call's later answer and leaves the call to it.
std::mutex g_later_mutex;
std::vector<command::LaterAnswer> g_later_answers;

Result<Reply> keeps_its_answer_for_later(Call& call) {
  std::lock_guard lock(g_later_mutex);
  g_later_answers.push_back(call.answer_later());
  return Reply::later();
}

TEST(Dispatch, ACommandThatAnswersLaterIsAnsweredByItAloneAndOnce) {
  for (const Exec exec : {Exec::Sync, Exec::Async, Exec::Blocking}) {
    SCOPED_TRACE(exec == Exec::Sync ? "on the calling thread" : exec == Exec::Async ? "on a worker" : "on the blocking pool");
    core::Runtime rt(1, 1);
    {
      std::lock_guard lock(g_later_mutex);
      g_later_answers.clear();
    }
    const CommandSpec later{"later", {}, exec, keeps_its_answer_for_later};
    auto out = std::make_shared<Outcome>();
    start_command(later, make_request("later", json::object(), make_app(true), out), &rt);
    // Once the command has run (and the runtime's task has ended), the call still waits.
    ASSERT_TRUE(test::eventually([] {
      std::lock_guard lock(g_later_mutex);
      return g_later_answers.size() == 1;
    }));
    EXPECT_TRUE(rt.shutdown(test::kPatience));
    EXPECT_FALSE(out->now()) << out->now()->json;
    auto answer = g_later_answers[0];
    answer(Reply::json(7));
    answer(Err("too late"));  // a copy answers the same call: the first answer counts
    EXPECT_EQ(value(out->wait()), 7);
  }
}

TEST(Dispatch, UnknownNamesAreDeclined) {
  const char* unknown[] = {"Quit_now", "quit_now ", "", "quit_nox", "take_launch_url_x",
                           "a_name_of_23_bytes_long", "x"};
  for (const char* name : unknown) {
    auto out = std::make_shared<Outcome>();
    EXPECT_FALSE(dispatch_command(make_request(name, json::object(), make_app(true), out))) << name;
  }
}

// A command with one parameter of every keyed kind; it answers what it bound.
Result<Reply> echo(Call& c) {
  json j;
  j["t"] = c.text("t");
  j["b"] = c.boolean("b");
  j["u8"] = c.u8("u8");
  j["u16"] = c.u16("u16");
  j["u32"] = c.u32("u32");
  j["list"] = c.texts("list");
  j["ot"] = c.opt_text("ot") ? json(*c.opt_text("ot")) : json(nullptr);
  j["ob"] = c.opt_bool("ob") ? json(*c.opt_bool("ob")) : json(nullptr);
  j["o8"] = c.opt_u8("o8") ? json(*c.opt_u8("o8")) : json(nullptr);
  j["o32"] = c.opt_u32("o32") ? json(*c.opt_u32("o32")) : json(nullptr);
  j["ch"] = c.channel("ch").id();
  j["labels"] = c.labels("labels").window;
  return Reply::json(j);
}

TEST(Binding, EveryKindBindsOrRejectsWithItsText) {
  const CommandSpec probe{"probe",
                          {{"t", ParamKind::Text, command::up_to(8)},
                           {"b", ParamKind::Bool},
                           {"u8", ParamKind::U8},
                           {"u16", ParamKind::U16},
                           {"u32", ParamKind::U32},
                           {"list", ParamKind::TextList, command::list_of(3, 2)},
                           {"ot", ParamKind::OptText, command::up_to(3)},
                           {"ob", ParamKind::OptBool},
                           {"o8", ParamKind::OptU8},
                           {"o32", ParamKind::OptU32},
                           {"ch", ParamKind::Channel, command::up_to(24)},
                           {"labels", ParamKind::Labels, command::up_to(2)}},
                          Exec::Sync,
                          echo};
  const json labels = {{"open", "o"}, {"quit", "q"}, {"settings", "s"},
                       {"edit", "e"}, {"view", "v"}, {"window", "w"}};
  const json base = {{"t", "text"}, {"b", true},  {"u8", 255},  {"u16", 65535},
                     {"u32", 4294967295u}, {"list", {"a", "b"}}, {"ch", "__CHANNEL__:7"},
                     {"labels", labels}};
  auto wrap = [](const char* key, const std::string& reason) {
    return fmt::format("invalid args `{}` for command `probe`: {}", key, reason);
  };
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string rejection;  // empty: binds
  };
  const Case cases[] = {
      {"all valid", [](json&) {}, ""},
      {"optional null", [](json& p) { p["ot"] = nullptr; p["o8"] = nullptr; }, ""},
      {"optional present", [](json& p) { p["ot"] = "x"; p["ob"] = false; p["o8"] = 0; p["o32"] = 9; }, ""},
      {"channel with one plus", [](json& p) { p["ch"] = "__CHANNEL__:+12"; }, ""},
      {"text missing", [](json& p) { p.erase("t"); },
       wrap("t", "command probe missing required key t")},
      {"text null", [](json& p) { p["t"] = nullptr; }, wrap("t", "invalid type: null, expected a string")},
      {"text number", [](json& p) { p["t"] = 5; }, wrap("t", "invalid type: integer `5`, expected a string")},
      {"bool as text", [](json& p) { p["b"] = "true"; },
       wrap("b", "invalid type: string \"true\", expected a boolean")},
      {"u8 256", [](json& p) { p["u8"] = 256; },
       wrap("u8", "invalid value: integer `256`, expected an unsigned 8-bit integer")},
      {"u16 65536", [](json& p) { p["u16"] = 65536; },
       wrap("u16", "invalid value: integer `65536`, expected an unsigned 16-bit integer")},
      {"u32 negative", [](json& p) { p["u32"] = -1; },
       wrap("u32", "invalid value: integer `-1`, expected an unsigned 32-bit integer")},
      {"u32 above range", [](json& p) { p["u32"] = 4294967296ull; },
       wrap("u32", "invalid value: integer `4294967296`, expected an unsigned 32-bit integer")},
      {"u32 fraction", [](json& p) { p["u32"] = 1.5; },
       wrap("u32", "invalid type: floating point `1.5`, expected an unsigned 32-bit integer")},
      {"optional wrong type", [](json& p) { p["o32"] = "7"; },
       wrap("o32", "invalid type: string \"7\", expected an unsigned 32-bit integer")},
      {"optional u8 out of range", [](json& p) { p["o8"] = 300; },
       wrap("o8", "invalid value: integer `300`, expected an unsigned 8-bit integer")},
      {"list item not text", [](json& p) { p["list"] = {"a", 1}; },
       wrap("list", "invalid type: integer `1`, expected a string")},
      {"list not a list", [](json& p) { p["list"] = "a"; },
       wrap("list", "invalid type: string \"a\", expected a sequence of strings")},
      {"channel without id", [](json& p) { p["ch"] = "__CHANNEL__:"; },
       wrap("ch", "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format")},
      {"channel negative", [](json& p) { p["ch"] = "__CHANNEL__:-1"; },
       wrap("ch", "invalid channel value `__CHANNEL__:-1`, expected a string in the `__CHANNEL__:ID` format")},
      {"channel above 32 bits", [](json& p) { p["ch"] = "__CHANNEL__:4294967296"; },
       wrap("ch", "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format")},
      {"channel two plus signs", [](json& p) { p["ch"] = "__CHANNEL__:++1"; },
       wrap("ch", "invalid channel value `__CHANNEL__:++1`, expected a string in the `__CHANNEL__:ID` format")},
      {"channel without prefix", [](json& p) { p["ch"] = "7"; },
       wrap("ch", "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format")},
      {"channel as number", [](json& p) { p["ch"] = 7; },
       wrap("ch", "invalid type: integer `7`, expected a string")},
      {"labels missing a field", [](json& p) { p["labels"].erase("view"); },
       wrap("labels", "missing field `view`")},
      {"labels as an array in their order", [](json& p) { p["labels"] = {"o", "q", "s", "e", "v", "w"}; }, ""},
      {"labels as a short array", [](json& p) { p["labels"] = {"o", "q", "s", "e", "v"}; },
       wrap("labels", "invalid length 5, expected an array of 6 texts")},
      {"labels array with a number", [](json& p) { p["labels"] = {"o", "q", "s", "e", "v", 6}; },
       wrap("labels", "invalid type: integer `6`, expected a string")},
      {"first failure wins", [](json& p) { p.erase("b"); p["u8"] = -3; },
       wrap("b", "command probe missing required key b")},
      // Each text within its bound, and refused past it without being repeated.
      {"texts at their bounds",
       [](json& p) {
         p["t"] = "12345678";
         p["ot"] = "abc";
         p["list"] = {"ab", "cd", ""};
         p["ch"] = "__CHANNEL__:000000000007";
         p["labels"] = {"oo", "qq", "ss", "ee", "vv", "ww"};
       },
       ""},
      {"text past its bound", [](json& p) { p["t"] = "123456789"; }, wrap("t", "\"t\" is longer than 8 bytes")},
      {"optional text past its bound", [](json& p) { p["ot"] = std::string(1 << 20, 'o'); },
       wrap("ot", "\"ot\" is longer than 3 bytes")},
      {"list of more texts than its bound", [](json& p) { p["list"] = {"a", "b", "c", "d"}; },
       wrap("list", "\"list\" holds more than 3 texts")},
      {"list with a text past its bound", [](json& p) { p["list"] = {"a", "abc"}; },
       wrap("list", "\"list\" holds a text longer than 2 bytes")},
      {"a bound is checked before the type of what follows", [](json& p) { p["list"] = {"abc", 1}; },
       wrap("list", "\"list\" holds a text longer than 2 bytes")},
      {"channel past its bound", [](json& p) { p["ch"] = "__CHANNEL__:" + std::string(13, '1'); },
       wrap("ch", "\"ch\" is longer than 24 bytes")},
      {"label past its bound", [](json& p) { p["labels"]["edit"] = "edi"; },
       wrap("labels", "\"labels.edit\" is longer than 2 bytes")},
      {"label of an array past its bound", [](json& p) { p["labels"] = {"o", "q", "s", "e", "v", "win"}; },
       wrap("labels", "\"labels.window\" is longer than 2 bytes")},
      // A text of the wrong type is repeated by its start only.
      {"long text as a bool", [](json& p) { p["b"] = std::string(1 << 20, 'x'); },
       wrap("b", "invalid type: string \"" + std::string(64, 'x') + "\u2026\", expected a boolean")},
  };
  auto app = make_app(true);
  for (const auto& c : cases) {
    json payload = base;
    c.change(payload);
    auto out = std::make_shared<Outcome>();
    run_command(probe, make_request("probe", payload, app, out));
    Answer a = out->wait();
    if (c.rejection.empty()) {
      ASSERT_EQ(a.kind, Answer::Kind::Json) << c.name << ": " << a.json;
      json got = json::parse(a.json);
      EXPECT_EQ(got["ch"], payload["ch"] == "__CHANNEL__:+12" ? 12 : 7) << c.name;
      EXPECT_EQ(got["t"], payload["t"]) << c.name;
      EXPECT_EQ(got["ot"], payload.value("ot", json(nullptr))) << c.name;
      EXPECT_EQ(got["u32"], 4294967295u) << c.name;
    } else {
      EXPECT_EQ(rejection(a), c.rejection) << c.name;
    }
  }
}

TEST(Binding, PayloadShapesDecideBeforeTypes) {
  auto app = make_app(true);
  // A raw body has no keys: every keyed parameter fails, optional or not.
  EXPECT_EQ(rejection(call("frontend_log", Bytes{1, 2}, app)),
            "invalid args `level` for command `frontend_log`: command frontend_log expected a "
            "value for key level but the IPC call used a bytes payload");
  EXPECT_EQ(rejection(call("set_clip_mic", Bytes{}, app)),
            "invalid args `label` for command `set_clip_mic`: command set_clip_mic expected a "
            "value for key label but the IPC call used a bytes payload");
  // An array payload: optional parameters bind as none, the first required one fails.
  EXPECT_EQ(rejection(call("set_stream_watchers", json::array({1, 2}), app)),
            "invalid args `count` for command `set_stream_watchers`: command set_stream_watchers "
            "missing required key count");
  const CommandSpec optional_only{"optional_only",
                                  {{"share", ParamKind::OptBool}, {"label", ParamKind::OptText}},
                                  Exec::Sync, not_available};
  for (const json& payload : {json::array({true}), json(nullptr), json("x"), json::object()}) {
    auto out = std::make_shared<Outcome>();
    run_command(optional_only, make_request("optional_only", payload, app, out));
    EXPECT_EQ(rejection(out->wait()), "optional_only is not available in this build yet")
        << "every optional parameter binds as none for " << payload;
  }
  // Not managed: the state parameter rejects, naming the command.
  EXPECT_EQ(rejection(call("take_launch_url", json::object(), make_app(false))),
            "invalid args `state` for command `take_launch_url`: state `LaunchUrl` is not managed");
  // Binding comes first, whatever the command's operation is.
  EXPECT_EQ(rejection(call("start_native_audio",
                           json{{"targetId", "hwnd:1"}, {"ip", "127.0.0.1"}, {"port", 65536},
                                {"ssrc", 1}, {"payloadType", 111}},
                           app)),
            "invalid args `port` for command `start_native_audio`: invalid value: integer "
            "`65536`, expected an unsigned 16-bit integer");
  EXPECT_EQ(rejection(call("show_notification",
                           json{{"title", "t"}, {"body", "b"}, {"count", 1}}, app)),
            "invalid args `suppressPopup` for command `show_notification`: command "
            "show_notification missing required key suppressPopup");
  // Asynchronous commands bind inside their task.
  EXPECT_EQ(rejection(call("get_capture_thumbnail", json::object(), app)),
            "invalid args `targetId` for command `get_capture_thumbnail`: command "
            "get_capture_thumbnail missing required key targetId");
  EXPECT_EQ(rejection(call("resolve_games", json{{"keys", {"a.exe", 2}}}, app)),
            "invalid args `keys` for command `resolve_games`: invalid type: integer `2`, expected "
            "a string");
}

TEST(ShellCommands, StreamWatchersStoreUnknownForMissingDemands) {
  auto app = make_app(true);
  struct Case {
    json args;
    uint32_t count, mid, low;
  };
  const Case cases[] = {
      {{{"count", 3}}, 3, kUnknownWatchers, kUnknownWatchers},
      {{{"count", 2}, {"midDemand", nullptr}, {"lowDemand", 1}}, 2, kUnknownWatchers, 1},
      {{{"count", 0}, {"midDemand", 4}, {"lowDemand", 5}}, 0, 4, 5},
      {{{"count", 4294967295u}}, kUnknownWatchers, kUnknownWatchers, kUnknownWatchers},
  };
  for (const auto& c : cases) {
    stream_watchers.count = 77;
    stream_watchers.mid_demand = 77;
    stream_watchers.low_demand = 77;
    EXPECT_EQ(value(call("set_stream_watchers", c.args, app)), nullptr);
    EXPECT_EQ(stream_watchers.count.load(), c.count) << c.args;
    EXPECT_EQ(stream_watchers.mid_demand.load(), c.mid) << c.args;
    EXPECT_EQ(stream_watchers.low_demand.load(), c.low) << c.args;
  }
  // A failed binding leaves all three as they were.
  (void)rejection(call("set_stream_watchers", json{{"midDemand", 1}}, app));
  EXPECT_EQ(stream_watchers.count.load(), kUnknownWatchers);
  EXPECT_EQ(stream_watchers.mid_demand.load(), kUnknownWatchers);
}

TEST(ShellCommands, FlagsAndAnswers) {
  auto app = make_app(true);
  close_to_tray = true;
  (void)rejection(call("set_close_to_tray", json::object(), app));
  EXPECT_TRUE(close_to_tray.load()) << "a rejected call changes nothing";
  EXPECT_EQ(value(call("set_close_to_tray", json{{"enabled", false}}, app)), nullptr);
  EXPECT_FALSE(close_to_tray.load());

  viewer_joined = false;
  EXPECT_EQ(value(call("notify_viewer_joined", json::object(), app)), nullptr);
  EXPECT_TRUE(viewer_joined.exchange(false));

  recording_armed = true;
  EXPECT_EQ(value(call("stop_bitstream_recording", json::object(), app)), nullptr);
  EXPECT_FALSE(recording_armed.load());

  for (bool waiting : {true, false}) {
    capture::platform::waiting_for_source = waiting;
    EXPECT_EQ(value(call("native_capture_waiting_for_source", json::object(), app)), waiting);
  }
  EXPECT_EQ(value(call("encoder_simulcast_enabled", json::object(), app)), true);
}

TEST(ShellCommands, CaptureStatisticsAnswerNullWithoutAShareAndTheirObjectsDuringOne) {
  namespace cs = capture::session;
  auto app = make_app(true);
  EXPECT_EQ(value(call("get_native_capture_stats", json::object(), app)), nullptr);
  EXPECT_EQ(value(call("take_encode_window_stats", json::object(), app)), nullptr);

  const uint64_t gen = 1u << 20;
  ASSERT_TRUE(cs::claim_capture_stats(gen));
  ASSERT_TRUE(cs::begin_capture_stats(gen));
  cs::capture_stats().loss_x10000 = 250;
  cs::capture_stats().target_kbps = 4000;
  cs::record_window_target(3500);
  cs::record_window_packet(9000, 25, true);
  const auto stats = call("get_native_capture_stats", json::object(), app);
  const auto window = call("take_encode_window_stats", json::object(), app);
  ASSERT_TRUE(cs::end_capture_stats(gen));

  ASSERT_EQ(stats.kind, Answer::Kind::Json) << stats.json;
  const auto record = nlohmann::ordered_json::parse(stats.json);
  ASSERT_EQ(record.size(), 52u);
  EXPECT_EQ(record.begin().key(), "backend");
  EXPECT_EQ(std::prev(record.end()).key(), "mid_demand");
  EXPECT_NE(stats.json.find("\"loss_pct\":2.5,"), std::string::npos) << stats.json;
  EXPECT_EQ(window.kind, Answer::Kind::Json);
  EXPECT_EQ(window.json,
            R"({"tgt_min_kbps":3500,"tgt_max_kbps":3500,"kf_bytes_avg":9000,"kf_bytes_max":9000,)"
            R"("kf_qp_avg_x10":250,"p_bytes_avg":0,"p_qp_avg_x10":0})");

  EXPECT_EQ(value(call("get_native_capture_stats", json::object(), app)), nullptr);
  EXPECT_EQ(value(call("take_encode_window_stats", json::object(), app)), nullptr);
}

TEST(ShellCommands, TakeLaunchUrlAnswersOnce) {
  auto with_url = make_app(true, "vedur://invite/abc");
  EXPECT_EQ(value(call("take_launch_url", json::object(), with_url)), "vedur://invite/abc");
  EXPECT_EQ(value(call("take_launch_url", json::object(), with_url)), nullptr);
  auto without = make_app(true);
  EXPECT_EQ(value(call("take_launch_url", json::object(), without)), nullptr);
  EXPECT_TRUE(without->handle().state<command::LaunchUrl>()->taken());
}

TEST(ShellCommands, IdleTimeWrapsAndFailsLikeTheSystemCall) {
  struct Case {
    std::optional<uint32_t> last;
    uint32_t now;
    uint64_t idle;
  };
  const Case cases[] = {
      {1000, 1500, 500},
      {0xFFFFFF00u, 0x10, 0x110},  // the tick count wrapped since the last input
      {7, 7, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(system_idle_ms(c.last, c.now).value(), c.idle);
  EXPECT_EQ(system_idle_ms(std::nullopt, 5).error(), "GetLastInputInfo failed.");

  json idle = value(call("get_system_idle_ms", json::object()));
  ASSERT_TRUE(idle.is_number_unsigned());
  EXPECT_LE(idle.get<uint64_t>(), 4294967295u);

  os::sim::FaultPlan::global().add({.call = "GetLastInputInfo", .times = 1});
  EXPECT_EQ(rejection(call("get_system_idle_ms", json::object())), "GetLastInputInfo failed.");
  os::sim::FaultPlan::global().clear();
}
