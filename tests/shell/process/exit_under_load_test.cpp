// An exit request (SIGTERM) to the real program under load: while much work waits on its event
// loop, the request goes ahead of the queued calls, each of which is answered that the program
// is shutting down, and the program ends without running them; with every connection it takes
// busy with clip reads whose answers are left unread, the exit still keeps to its one deadline.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"
#include "exit_request.h"
#include "raw_connection.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// Every call of the idle-time command waits this long on the event loop.
constexpr int kQueuedCallMs = 1000;
// Far more queued work than any exit may wait for.
constexpr int kQueuedCalls = 90;

// The short answer of a call that ran and whose answer the exit left out (it did not fit in what
// its client takes at the least pace by the exit's end of answers).
bool left_out_at_exit(const json& error) {
  return error.is_string() &&
         std::regex_match(error.get<std::string>(), std::regex(R"(the call ran; its answer of \d+ bytes was left out at the exit)"));
}

// A call's refusal at the exit: it did not run (it waited for its turn, or for its clip's memory),
// or it ran and its answer was left out.
void expect_exit_refusal(const json& line) {
  const json error = line.value("error", json());
  EXPECT_TRUE(error == "the application is shutting down" || left_out_at_exit(error)) << line.dump();
}

// The program's own account of its exit (its log, on one clock from the request's arrival, as
// its signal handler took it, to its end) is within `bound_ms`.
void expect_exit_within(const VedurHome& home, int64_t bound_ms) {
  const std::string log = slurp(home.log_file());
  std::smatch ended;
  ASSERT_TRUE(std::regex_search(log, ended, std::regex(R"(\[Exit\] ended (\d+) ms after it began)")))
      << "the exit did not say how long it took:\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_LE(std::stoll(ended[1].str()), bound_ms) << ended[0];
}

}  // namespace

TEST(VedurProcessExitUnderLoad, AnExitRequestOvertakesQueuedCallsAndAnswersThem) {
  VedurHome home;
  const std::string slow_idle =
      R"([{"call": "GetLastInputInfo", "kind": "delay", "delayMs": )" + std::to_string(kQueuedCallMs) + "}]";
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", slow_idle}});
  ControlClient client(home.control_socket());
  std::map<int, bool> owed;  // call id -> answered
  for (int i = 0; i < kQueuedCalls; ++i) owed[client.send("get_system_idle_ms")] = false;
  // The loop is busy with the first call once its answer arrives; the rest wait behind it.
  size_t resolved = 0, refused = 0;
  auto take = [&](const json& line) {
    if (line.value("type", "") != "resolve" && line.value("type", "") != "reject") return;
    auto it = owed.find(line.value("id", -1));
    ASSERT_NE(it, owed.end()) << line.dump();
    EXPECT_FALSE(it->second) << "answered twice: " << line.dump();
    it->second = true;
    if (line["type"] == "resolve") {
      ++resolved;
    } else {
      EXPECT_EQ(line["error"], "the application is shutting down") << line.dump();
      ++refused;
    }
  };
  for (std::optional<json> line; resolved + refused == 0;) {
    line = client.next_line(vedur::test::kPatience);
    ASSERT_TRUE(line) << "no answer at all";
    take(*line);
  }
  ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
  // Every queued call is answered before the connection closes.
  while (resolved + refused < owed.size()) {
    auto line = client.next_line(vedur::test::kPatience);
    if (!line) break;
    take(*line);
  }
  EXPECT_EQ(resolved + refused, owed.size()) << "calls left unanswered";
  EXPECT_EQ(vedur.wait(), 0);
  // Most of the queued work never ran: the request did not wait behind it.
  EXPECT_GT(refused, owed.size() / 2) << resolved << " ran";
}

// Calls of a command that runs off the event loop and changes the disk, queued behind others of
// the same connection when the exit comes: each one the exit answers "the application is
// shutting down" never runs, so the clip it names is still there. The connection's share of the
// blocking threads (16) is taken by clip lists that each wait 4 s on their two folder reads, and
// 40 deletes wait their turn behind them. 3 s into the exit every call not yet answered is
// answered so; the exit then writes the answers until 5 s into it (a quiet client has begun
// taking a clip and takes no more of it), and meanwhile the lists give their threads back: the
// deletes answered while they waited must not be run then. A round in which no delete was still
// waiting 3 s into the exit proves nothing and is run again.
TEST(VedurProcessExitUnderLoad, ACallTheExitAnsweredWhileItWaitedNeverRuns) {
  constexpr int kLists = 16;
  constexpr int kDeletes = 40;
  bool proved = false;
  for (int round = 0; round < 3 && !proved; ++round) {
    SCOPED_TRACE(round);
    VedurHome home;
    const std::string slow_listing = R"([{"call": "FindFirstFileW", "kind": "delay", "delayMs": 2000}])";
    VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", slow_listing}});
    ControlClient client(home.control_socket());
    const fs::path clips = value(client.call("get_clips_dir")).get<std::string>();
    const fs::path game = clips / "G";
    fs::create_directories(game);
    std::map<int, fs::path> deletes;  // call id -> the clip it deletes
    for (int i = 0; i < kDeletes; ++i) {
      const fs::path clip = game / fmt::format("clip-{}.mp4", 1000 + i);
      std::ofstream(clip, std::ios::binary) << "clip " << i;
    }
    // The quiet client's clip answer is far larger than its socket takes: once it has begun, the
    // exit writes it until its point for answers. It lies in no game folder: no list reads it.
    const fs::path large = clips / "clip-1.mp4";
    std::ofstream(large, std::ios::binary) << std::string(8 << 20, 'q');
    RawConnection quiet(home.control_socket());
    ASSERT_TRUE(quiet.greeted());
    quiet.send_all(json{{"id", 1}, {"cmd", "read_local_clip"}, {"args", {{"path", large.string()}}}}.dump() + "\n");
    ASSERT_TRUE(quiet.begun("{\"type\":\"resolve\",\"id\":1,\"bytes\":\"")) << "the clip's answer did not begin" << vedur.state_report();

    for (int i = 0; i < kLists; ++i) client.send("list_local_clips");
    for (int i = 0; i < kDeletes; ++i) {
      const fs::path clip = game / fmt::format("clip-{}.mp4", 1000 + i);
      deletes[client.send("delete_local_clip", {{"path", clip.string()}})] = clip;
    }
    // The event loop takes the lines in order: once this is answered, every delete is queued.
    const int marker = client.send("get_clips_dir");
    std::map<int, json> answers;
    while (!answers.count(marker)) {
      auto line = client.next_line(vedur::test::kPatience);
      ASSERT_TRUE(line) << "the calls were not all read" << vedur.state_report();
      if (line->contains("id")) answers[line->value("id", -1)] = *line;
    }
    ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
    while (auto line = client.next_line(vedur::test::kPatience)) {
      if (line->contains("id")) answers[line->value("id", -1)] = *line;
    }
    EXPECT_EQ(vedur.wait(), 0);
    size_t refused = 0;
    for (const auto& [id, clip] : deletes) {
      SCOPED_TRACE(clip.string());
      ASSERT_TRUE(answers.count(id)) << "a delete was not answered";
      const json& answer = answers[id];
      std::error_code ec;
      if (answer.value("type", "") == "resolve") {
        EXPECT_FALSE(fs::exists(clip, ec)) << "answered as deleted";
        continue;
      }
      EXPECT_EQ(answer.value("error", ""), "the application is shutting down") << answer.dump();
      EXPECT_TRUE(fs::exists(clip, ec)) << "a delete answered as not done deleted its clip";
      ++refused;
    }
    proved = refused > 0;
  }
  EXPECT_TRUE(proved) << "no delete was still waiting when the exit answered";
}

// Every connection the program takes but one reads clips and takes none of the answers: the
// clip memory is held by answers nobody takes, and the later reads wait for it. Then the exit
// is requested (SIGTERM) while the event loop is busy with a slow call, so the exit's steps
// begin late. The exit still keeps to its one deadline, counted from the request, rather than
// stages added up per client or per step: the program's own account of the exit (its log, on
// its clock, counted from the instant its signal handler took the SIGTERM, not from when the
// busy loop got to the request) stays within the 10 s of docs/control-socket.md, and the client
// that reads gets exactly one answer for each of its calls.
TEST(VedurProcessExitUnderLoad, ClientsThatLeaveTheirClipsUnreadDoNotStretchTheExit) {
  // The clip memory takes one clip at a time: one answer waiting unread holds all of it.
  constexpr size_t kLargestClip = size_t{1} << 20;
  constexpr size_t kClipBytes = 256u << 10;
  constexpr int kQuietClients = 31;  // with the reader, every connection the program takes
  constexpr int kReadsEach = 20;
  // The second idle-time call holds the event loop this long: the exit's steps begin after it.
  constexpr int kBusyLoopMs = 6000;
  constexpr int64_t kReadmeBoundMs = 10'000;
  VedurHome home;
  const std::string busy_loop = R"([{"call": "GetLastInputInfo", "kind": "delay", "nth": 2, "delayMs": )" +
                                std::to_string(kBusyLoopMs) + "}]";
  VedurProcess vedur(home, {"--headless"},
                     {{"VEDUR_LARGEST_CLIP", std::to_string(kLargestClip)}, {"VEDUR_FAULTS", busy_loop}});
  ControlClient reader(home.control_socket());
  const fs::path clips = fs::path(value(reader.call("get_clips_dir")).get<std::string>()) / "Desktop";
  fs::create_directories(clips);
  const fs::path clip = clips / "clip-1700000000000.mp4";
  std::ofstream(clip, std::ios::binary) << std::string(kClipBytes, 'c');

  std::string reads;
  for (int id = 1; id <= kReadsEach; ++id) {
    reads += json{{"id", id}, {"cmd", "read_local_clip"}, {"args", {{"path", clip.string()}}}}.dump() + "\n";
  }
  std::vector<std::unique_ptr<RawConnection>> quiet;  // none of them reads
  for (int i = 0; i < kQuietClients; ++i) {
    quiet.push_back(std::make_unique<RawConnection>(home.control_socket()));
    quiet.back()->send_all(reads);
  }
  std::map<int, int> owed;  // the reader's calls: id -> answers
  std::vector<json> answers;
  size_t events = 0;
  auto take = [&](const json& line) {
    const std::string type = line.value("type", "");
    if (type == "event") ++events;
    if (type != "resolve" && type != "reject") return;
    answers.push_back(line);
    ++owed[line.value("id", -1)];
  };
  auto take_until = [&](int id) {
    while (owed[id] == 0) {
      auto line = reader.next_line(vedur::test::kPatience);
      if (!line) return false;
      take(*line);
    }
    return true;
  };
  for (int i = 0; i < kReadsEach; ++i) owed[reader.send("read_local_clip", {{"path", clip.string()}})] = 0;
  // The event loop takes the calls in order: once this one is answered, every read sent before
  // it (the quiet clients' too) has been started.
  const int marker = reader.send("get_clips_dir");
  owed[marker] = 0;
  ASSERT_TRUE(take_until(marker)) << "the reads were not all started" << vedur.state_report();
  // The loop answers the first idle-time call and goes straight on to the slow second one.
  const int quick = reader.send("get_system_idle_ms");
  owed[quick] = 0;
  owed[reader.send("get_system_idle_ms")] = 0;
  ASSERT_TRUE(take_until(quick)) << vedur.state_report();
  ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
  while (auto line = reader.next_line(vedur::test::kPatience)) take(*line);
  EXPECT_EQ(vedur.wait(), 0);

  bool each_once = true;
  for (const auto& [id, times] : owed) {
    EXPECT_EQ(times, 1) << "call " << id << " answered " << times << " times";
    each_once = each_once && times == 1;
  }
  if (!each_once) {
    const std::string log = slurp(home.log_file());
    ADD_FAILURE() << answers.size() << " answers and " << events << " events came; the log's end:\n"
                  << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  for (const auto& a : answers) {
    if (a["type"] == "reject") {
      expect_exit_refusal(a);
    } else if (a.contains("bytes")) {
      auto bytes = vedur::core::base64_decode(a["bytes"].get<std::string>(), vedur::core::Base64Padding::Canonical);
      EXPECT_TRUE(bytes && bytes->size() == kClipBytes) << "a read answered whole";
    }
  }
  // The program's own account of its exit, on one clock from the signal's arrival to its end.
  expect_exit_within(home, kReadmeBoundMs);
}

// The exit comes while the program parses one long line (a call with a text argument of 96 MiB,
// its id after it, as a library that sorts its keys writes it): the parse is given up, the call
// gets its one answer (the exit's, unless the parse was through before the exit came) and the
// exit keeps its deadline by the program's own account. Parsed whole, such a line holds a busy
// 2-core machine for many seconds: the exit used to wait for it, and the call's answer came only
// after the connection had closed.
// A text of escapes alone is passed over as fast and given up as soon: its scan used to search
// the rest of the line for the closing quote at each escape, and looked at the exit only after it.
TEST(VedurProcessExitUnderLoad, AnExitDuringALongLinesParseAnswersItAndKeepsTheDeadline) {
  constexpr size_t kLabelBytes = size_t{96} << 20;
  constexpr int64_t kReadmeBoundMs = 10'000;
  const struct Row {
    const char* name;
    std::string piece;  // the label is made of it
  } rows[] = {{"plain text", "m"}, {"escapes", "\\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string label;
    label.reserve(kLabelBytes);
    while (label.size() < kLabelBytes) label += row.piece;
    VedurHome home;
    VedurProcess vedur(home, {"--headless"});
    ControlClient listening(home.control_socket());  // waits until the program listens
    RawConnection client(home.control_socket());
    ASSERT_TRUE(client.greeted()) << vedur.state_report();
    client.send_all(R"({"args":{"label":")" + label + R"("},"cmd":"set_clip_mic","id":7})" "\n");
    label = {};
    // Read whole by the program: from now on the call is owed its answer.
    ASSERT_TRUE(vedur.eventually([&] { return client.all_read_by_the_program(); }));
    ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
    const std::string rest = client.until_closed();
    EXPECT_EQ(vedur.wait(), 0);

    std::vector<json> answers;
    for (size_t start = 0, nl; (nl = rest.find('\n', start)) != std::string::npos; start = nl + 1) {
      const json line = json::parse(rest.substr(start, nl - start), nullptr, false);
      if (line.is_object() && (line.value("type", "") == "resolve" || line.value("type", "") == "reject")) {
        answers.push_back(line);
      }
    }
    ASSERT_EQ(answers.size(), 1u) << "the call read whole gets exactly one answer";
    EXPECT_EQ(answers[0].value("id", json()), 7) << answers[0].dump();
    if (answers[0]["type"] == "reject") {
      EXPECT_EQ(answers[0].value("error", json()), "the application is shutting down") << answers[0].dump();
    }
    expect_exit_within(home, kReadmeBoundMs);
  }
}

// A client reads clips and asks the program to quit (quit_now, on the same connection, right
// after the reads) while it takes its answers, at full speed or at 4 MiB/s (four times the least
// pace docs/control-socket.md allows a clip's reader). Every call it sent, the quit too, gets
// exactly one answer before the connection closes: a clip whole, or short ("the application is
// shutting down" for a read that did not run, or that it ran and its answer was left out). The
// answers are far more than such a reader takes in the exit's 5 s for answers: the exit used to
// write what was queued until then and close the connection on the rest, so a reader at a pace
// within the limits lost answers (on a busy machine even one at full speed did).
TEST(VedurProcessExitUnderLoad, AReaderAtAnyPaceTheLimitsAllowGetsEveryAnswerAtTheExit) {
  constexpr size_t kClipBytes = size_t{1} << 20;
  constexpr int kReads = 24;  // their answers take 32 MiB; the clip memory holds all at once
  constexpr size_t kLargestClip = size_t{64} << 20;
  struct Row {
    const char* name;
    size_t bytes_per_second;  // 0: as fast as it can
  };
  for (const Row row : {Row{"at 4 MiB/s", size_t{4} << 20}, Row{"at full speed", 0}}) {
    SCOPED_TRACE(row.name);
    VedurHome home;
    VedurProcess vedur(home, {"--headless"}, {{"VEDUR_LARGEST_CLIP", std::to_string(kLargestClip)}});
    ControlClient setup(home.control_socket());
    const fs::path clips = fs::path(value(setup.call("get_clips_dir")).get<std::string>()) / "Desktop";
    fs::create_directories(clips);
    const fs::path clip = clips / "clip-1700000000000.mp4";
    std::ofstream(clip, std::ios::binary) << std::string(kClipBytes, 'c');

    RawConnection reader(home.control_socket());
    ASSERT_TRUE(reader.greeted());
    std::string calls;
    for (int id = 1; id <= kReads; ++id) {
      calls += json{{"id", id}, {"cmd", "read_local_clip"}, {"args", {{"path", clip.string()}}}}.dump() + "\n";
    }
    calls += json{{"id", kReads + 1}, {"cmd", "quit_now"}}.dump() + "\n";
    reader.send_all(calls);
    const std::string got = reader.until_closed(row.bytes_per_second);
    EXPECT_EQ(vedur.wait(), 0);

    std::map<int, int> answered;  // id -> answers
    for (size_t start = 0, nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
      const json line = json::parse(got.substr(start, nl - start), nullptr, false);
      ASSERT_TRUE(line.is_object()) << "a line cut short: " << got.substr(start, 200);
      const std::string type = line.value("type", "");
      if (type != "resolve" && type != "reject") continue;
      const int id = line.value("id", -1);
      ++answered[id];
      if (type == "reject") {
        expect_exit_refusal(line);
      } else if (id <= kReads) {
        auto bytes = vedur::core::base64_decode(line.value("bytes", std::string()), vedur::core::Base64Padding::Canonical);
        EXPECT_TRUE(bytes && bytes->size() == kClipBytes) << "call " << id << " answered with its clip whole";
      }
    }
    for (int id = 1; id <= kReads + 1; ++id) EXPECT_EQ(answered[id], 1) << "call " << id;
  }
}

// A key script is still playing when the exit is asked for, by SIGTERM or by another client's
// quit_now: it stops, is answered with the events it pushed before the exit stopped it (it holds
// no key between its taps), and the program ends within the 10 s of docs/control-socket.md of
// the request by its own account. The script is long
// however fast the machine: a push-to-talk bind on its key is armed, so every key event goes to the
// bind's raw input sink, whose posted message takes 1 ms (a planned delay), and the bind's edges
// reach the page as events, which tell that the script plays. The script used to play to its end on
// the control socket's line thread: the exit waited for it (13 s for a script of 16 MiB) and the
// action got no answer.
TEST(VedurProcessExitUnderLoad, AKeyScriptPlayingAtTheExitStopsAndIsAnsweredInTime) {
  constexpr size_t kTaps = 10'000;  // twenty thousand events: at least 20 s with the delay
  constexpr int64_t kReadmeBoundMs = 10'000;
  std::string script;
  for (size_t i = 0; i < kTaps; ++i) script += "ShiftLeft ";
  const std::string line = json{{"id", 1}, {"op", "keys"}, {"script", script}}.dump() + "\n";
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "another client's quit_now");
    VedurHome home;
    VedurProcess vedur(home, {"--headless"},
                       {{"VEDUR_FAULTS", R"([{"call": "PostMessageW", "kind": "delay", "delayMs": 1}])"}});
    ControlClient other(home.control_socket());
    EXPECT_EQ(value(other.call("sync_voice_hotkey", {{"action", "pushToTalk"}, {"bind", "ShiftLeft"}})), true);
    ControlClient player(home.control_socket());
    player.send_raw(line);
    ASSERT_TRUE(player.event("voice-bind")) << "the script does not play; " << vedur.state_report();
    request_exit(vedur, other, by_signal);
    std::vector<json> answers;
    while (auto next = player.next_line(vedur::test::kPatience)) {
      const std::string type = next->value("type", "");
      if (type == "resolve" || type == "reject") answers.push_back(*next);
    }
    EXPECT_EQ(vedur.wait(), 0);
    ASSERT_EQ(answers.size(), 1u) << "the script gets exactly one answer";
    EXPECT_EQ(answers[0]["type"], "reject") << answers[0].dump();
    std::smatch said;
    const std::string error = answers[0].value("error", "");
    ASSERT_TRUE(std::regex_match(error, said,
                                 std::regex(R"(key script stopped by the exit after (\d+) of its events were pushed; )"
                                            R"(it held no key down)")))
        << error;
    EXPECT_LT(std::stoull(said[1].str()), 2 * kTaps) << "it stopped before its end";
    expect_exit_within(home, kReadmeBoundMs);
  }
}

namespace {

// The least pace docs/control-socket.md asks of a client that is the slow side, and to which the
// exit's promise is made.
constexpr size_t kLeastPace = size_t{1} << 20;

// The lines of `text` that end in a line feed, parsed (a line that is not JSON is discarded),
// and what follows the last line feed (a line cut short).
struct Received {
  std::vector<json> lines;
  std::string cut;
};
Received lines_of(const std::string& text) {
  Received got;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    got.lines.push_back(json::parse(text.substr(start, nl - start), nullptr, false));
  }
  got.cut = text.substr(start);
  return got;
}

// The lines of the program's log that tell of a connection closed at the exit's end of answers
// with output unwritten.
std::vector<std::string> closed_with_output_unwritten(const VedurHome& home) {
  std::vector<std::string> found;
  std::istringstream log(slurp(home.log_file()));
  for (std::string line; std::getline(log, line);) {
    if (line.find("closes at the exit's end of answers") != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace

// A client sends thousands of calls whose answers are just under 4 KiB each, takes none of them
// until the exit (its socket full, the rest queued in the program), and then takes what it is
// sent at the least pace. Every call read gets its one answer before the connection closes:
// whole, or short where the whole answers would not all be taken at that pace by the exit's end of
// answers (a call that ran says so; one still waiting to be handed over, past the connection's
// bound of answers owed, did not run). Short answers used to go whole whatever they came to:
// about two thirds of them were written by then, and the log blamed the client.
TEST(VedurProcessExitUnderLoad, AClientTakingTheLeastPaceGetsTheAnswerOfEveryCallRead) {
  constexpr int kCalls = 2000;
  const std::string path = "/" + std::string(4000, 'p');  // its answer is just under 4 KiB
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient marker(home.control_socket());
  RawConnection client(home.control_socket());
  ASSERT_TRUE(client.greeted()) << vedur.state_report();
  std::string calls;
  for (int id = 1; id <= kCalls; ++id) {
    calls += json{{"id", id}, {"cmd", "plugin:path|normalize"}, {"args", {{"path", path}}}}.dump() + "\n";
  }
  client.send_all(calls);
  // Every line read (those past the bound of answers owed wait in the program until some are
  // answered), and the calls handed over run: a call of another connection goes through the same
  // event loop after them.
  ASSERT_TRUE(vedur.eventually([&] { return client.all_read_by_the_program(); })) << vedur.state_report();
  EXPECT_EQ(value(marker.call("plugin:path|normalize", {{"path", "/a/../b"}})), "/b");
  ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
  const Received got = lines_of(client.until_closed(kLeastPace));
  EXPECT_EQ(vedur.wait(), 0);

  std::map<int, int> answered;
  size_t whole = 0;
  for (const json& line : got.lines) {
    ASSERT_TRUE(line.is_object()) << "a line that is not JSON";
    const std::string type = line.value("type", "");
    if (type != "resolve" && type != "reject") continue;
    const int id = line.value("id", -1);
    ++answered[id];
    if (type == "resolve") {
      EXPECT_EQ(line.value("value", json()), path) << "call " << id;
      ++whole;
    } else {
      expect_exit_refusal(line);
    }
  }
  EXPECT_EQ(got.cut, "") << "a line cut short";
  int missing = 0;
  for (int id = 1; id <= kCalls; ++id) {
    EXPECT_LE(answered[id], 1) << "call " << id << " answered more than once";
    if (answered[id] == 0) ++missing;
  }
  EXPECT_EQ(missing, 0) << "of " << kCalls << " calls; " << whole << " were answered whole";
  EXPECT_GT(whole, 0u) << "what the pace takes went whole";
  for (const auto& line : closed_with_output_unwritten(home)) ADD_FAILURE() << line;
}

// A client reads a clip of 8 MiB, takes the first bytes of its answer, sends five short calls
// and takes nothing more until the exit; then it takes what it is sent at the least pace. The
// rest of the clip's answer is more than that pace takes by the exit's end of answers: the
// client has what it takes of it, and the calls it sent after it are answered behind it, so
// they reach it only when it takes faster (as docs/control-socket.md says). Where the connection
// closes with output unwritten, the log says it was the answer begun that was too long for the
// pace, not that the client did not take what its socket held: it took at the pace.
TEST(VedurProcessExitUnderLoad, AnAnswerBegunWithMoreLeftThanThePaceTakesIsToldAsSuchAtTheExit) {
  constexpr size_t kClipBytes = size_t{8} << 20;
  constexpr int kShortCalls = 5;
  struct Row {
    const char* name;
    size_t bytes_per_second;
    bool all_answered;  // what docs/control-socket.md promises a client at that pace
  };
  for (const Row row : {Row{"at the least pace", kLeastPace, false}, Row{"at 50 MiB/s", size_t{50} << 20, true}}) {
    SCOPED_TRACE(row.name);
    VedurHome home;
    VedurProcess vedur(home, {"--headless"}, {{"VEDUR_LARGEST_CLIP", std::to_string(kClipBytes)}});
    ControlClient setup(home.control_socket());
    const fs::path clips = fs::path(value(setup.call("get_clips_dir")).get<std::string>()) / "Desktop";
    fs::create_directories(clips);
    const fs::path clip = clips / "clip-1700000000000.mp4";
    std::ofstream(clip, std::ios::binary) << std::string(kClipBytes, 'c');

    RawConnection reader(home.control_socket());
    ASSERT_TRUE(reader.greeted()) << vedur.state_report();
    reader.send_all(json{{"id", 1}, {"cmd", "read_local_clip"}, {"args", {{"path", clip.string()}}}}.dump() + "\n");
    // Its answer is begun: the reader has its first bytes (after the events that came before it).
    const std::string begun = R"({"type":"resolve","id":1,"bytes":")";
    std::string text;
    size_t at = std::string::npos;
    while (at == std::string::npos || text.size() < at + (64u << 10)) {
      const std::string more = reader.take(16u << 10);
      ASSERT_FALSE(more.empty()) << "the clip's answer did not come" << vedur.state_report();
      text += more;
      if (at == std::string::npos) {
        if (text.rfind(begun, 0) == 0) {
          at = 0;
        } else if ((at = text.rfind('\n' + begun)) != std::string::npos) {
          ++at;
        }
      }
    }
    std::string calls;
    for (int id = 2; id <= 1 + kShortCalls; ++id) calls += json{{"id", id}, {"cmd", "get_clips_dir"}}.dump() + "\n";
    reader.send_all(calls);
    ASSERT_TRUE(vedur.eventually([&] { return reader.all_read_by_the_program(); })) << vedur.state_report();
    ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
    text += reader.until_closed(row.bytes_per_second);
    EXPECT_EQ(vedur.wait(), 0);

    const Received got = lines_of(text);
    std::map<int, int> answered;
    for (const json& line : got.lines) {
      ASSERT_TRUE(line.is_object()) << "a line that is not JSON";
      const std::string type = line.value("type", "");
      if (type != "resolve" && type != "reject") continue;
      const int id = line.value("id", -1);
      ++answered[id];
      if (type == "reject") {
        expect_exit_refusal(line);
      } else if (id == 1) {
        auto bytes = vedur::core::base64_decode(line.value("bytes", std::string()), vedur::core::Base64Padding::Canonical);
        EXPECT_TRUE(bytes && bytes->size() == kClipBytes) << "the clip answered whole";
      } else {
        EXPECT_EQ(line.value("value", json()), clips.parent_path().string()) << "call " << id;
      }
    }
    bool all = true;
    for (int id = 1; id <= 1 + kShortCalls; ++id) {
      EXPECT_LE(answered[id], 1) << "call " << id << " answered more than once";
      all = all && answered[id] == 1;
    }
    const std::vector<std::string> closed = closed_with_output_unwritten(home);
    if (row.all_answered) {
      EXPECT_TRUE(all) << "a client taking faster than the pace gets every answer";
      EXPECT_EQ(got.cut, "");
      for (const auto& line : closed) ADD_FAILURE() << line;
      continue;
    }
    if (all) continue;  // the pace took it all after all: nothing to tell
    // What was lost is the rest of the clip's answer and what came behind it.
    EXPECT_EQ(answered[1], 0);
    EXPECT_EQ(got.cut.rfind(R"({"type":"resolve","id":1,"bytes":")", 0), 0u) << "the clip's answer cut short";
    ASSERT_EQ(closed.size(), 1u) << "the connection's end is told";
    EXPECT_EQ(closed[0].find("had not taken what its socket held"), std::string::npos) << closed[0];
    EXPECT_NE(closed[0].find("the rest of the answer it had begun"), std::string::npos) << closed[0];
  }
}

// A line whose id comes first and is followed by much white space, read whole before the exit
// and still being scanned when it comes: the scan is given up, and the line is answered under its
// id, "the application is shutting down". The id used to be taken as found only at the comma
// after it, which the scan given up had not reached: the answer came without it.
TEST(VedurProcessExitUnderLoad, AnIdFollowedByMuchWhiteSpaceIsKeptWhenTheExitGivesItsLineUp) {
  constexpr size_t kSpaces = size_t{64} << 20;
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient listening(home.control_socket());
  RawConnection client(home.control_socket());
  ASSERT_TRUE(client.greeted()) << vedur.state_report();
  {
    std::string line = R"({"id":7)";
    line.append(kSpaces, ' ');
    line += R"(,"cmd":"set_clip_mic","args":{"label":"x"}})" "\n";
    client.send_all(line);
  }
  ASSERT_TRUE(vedur.eventually([&] { return client.all_read_by_the_program(); })) << vedur.state_report();
  ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
  const Received got = lines_of(client.until_closed());
  EXPECT_EQ(vedur.wait(), 0);
  std::vector<json> answers;
  for (const json& line : got.lines) {
    ASSERT_TRUE(line.is_object());
    const std::string type = line.value("type", "");
    if (type == "resolve" || type == "reject" || type == "error") answers.push_back(line);
  }
  ASSERT_EQ(answers.size(), 1u) << "the line read whole gets exactly one answer";
  EXPECT_EQ(answers[0].value("id", json()), 7) << answers[0].dump();
}

// The program's socket thread is late at the exit (each of its rounds held up 4 s, as a busy
// machine may hold it up): the last bytes of a line sent whole before the exit are read only
// once the exit has answered the lines read by its point for calls. The line is still answered
// before the connection closes. It used to be handed to line threads that had ended, and so got
// no answer: a line of 1 GiB, whose buffer's last growth held up that thread as long, did so.
TEST(VedurProcessExitUnderLoad, ALineTheSocketThreadTakesWholeLateInTheExitIsAnswered) {
  // More than the socket thread reads in a round, less than that and what the socket holds.
  const std::string label((size_t{1} << 20) + (64u << 10), 'm');
  VedurHome home;
  VedurProcess vedur(home, {"--headless"},
                     {{"VEDUR_FAULTS", R"([{"call": "ControlServer::poll", "kind": "delay", "delayMs": 4000}])"}});
  ControlClient listening(home.control_socket());
  RawConnection client(home.control_socket());
  ASSERT_TRUE(client.greeted()) << vedur.state_report();
  client.send_all(R"({"id":7,"cmd":"set_clip_mic","args":{"label":")" + label + "\"}}\n");
  ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
  const Received got = lines_of(client.until_closed());
  EXPECT_EQ(vedur.wait(), 0);
  std::vector<json> answers;
  for (const json& line : got.lines) {
    ASSERT_TRUE(line.is_object());
    const std::string type = line.value("type", "");
    if (type == "resolve" || type == "reject" || type == "error") answers.push_back(line);
  }
  ASSERT_EQ(answers.size(), 1u) << "the line sent whole gets exactly one answer";
  EXPECT_EQ(answers[0].value("id", json()), 7) << answers[0].dump();
}
