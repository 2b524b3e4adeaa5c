// The control socket at the application's exit: once the event loop has ended, every call
// read gets exactly one answer before the connection closes — the call's own when it comes
// while the backend shuts down, else "the application is shutting down" — and a large answer
// still queued is written whole. Each stage of the exit ends at its point of one deadline fixed
// when the exit began (on the machine's clock, virtual here where a test times the stages).
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"
#include "headless_app.h"
#include "os/input/control_ops.h"
#include "os/kernel/kernel.h"
#include "os/notify/action_centre.h"
#include "os/notify/activation.h"
#include "os/shell/exit_deadline.h"
#include "os/shell/exit_text.h"
#include "os/sim/world.h"
#include "unix_connect.h"
#include "support/gate.h"
#include "support/joined_thread.h"
#include "support/quiet.h"
#include "support/quiet_clock.h"

using namespace vedur;
using namespace vedur::os::shell;
using nlohmann::json;

namespace {

constexpr size_t kBigAnswer = size_t{1} << 20;  // several times what a socket's buffer holds

using vedur::test::connect_to;

// Every line up to the connection's close.
std::vector<json> lines_until_closed(int fd) {
  std::vector<json> lines;
  std::string buffer;
  size_t from = 0;
  for (;;) {
    size_t nl = buffer.find('\n', from);
    if (nl != std::string::npos) {
      lines.push_back(json::parse(buffer.substr(0, nl), nullptr, false));
      buffer.erase(0, nl + 1);
      from = 0;
      continue;
    }
    from = buffer.size();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(test::kPatience).count())) <= 0) return lines;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return lines;
    buffer.append(buf, static_cast<size_t>(n));
  }
}

void send_line(int fd, const json& message) {
  std::string text = message.dump() + "\n";
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// The answers (resolve or reject lines) among `lines`, by id.
std::map<int, std::vector<json>> answers_in(const std::vector<json>& lines) {
  std::map<int, std::vector<json>> out;
  for (const auto& line : lines) {
    const std::string type = line.is_object() ? line.value("type", "") : "";
    if (type == "resolve" || type == "reject") out[line.value("id", -1)].push_back(line);
  }
  return out;
}

// The answers (resolve or reject lines) the socket holds now, by id, without waiting; `ended`
// tells whether the connection has closed.
std::map<int, std::vector<json>> answers_now(int fd, bool* ended = nullptr) {
  std::string buffer;
  for (;;) {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      if (ended) *ended = n == 0;
      break;
    }
    buffer.append(buf, static_cast<size_t>(n));
  }
  std::vector<json> lines;
  for (size_t start = 0, nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(json::parse(buffer.substr(start, nl - start), nullptr, false));
  }
  return answers_in(lines);
}

const json kShuttingDown = "the application is shutting down";

// The machine's clock is a virtual one while this lives, for the application started after
// it: the exit's deadline and the control socket's waits are on it.
struct VirtualMachineClock {
  VirtualMachineClock() { os::kernel::set_clock(&clock); }
  ~VirtualMachineClock() { os::kernel::set_clock(nullptr); }
  core::VirtualClock clock{core::WallTime(std::chrono::seconds(1'700'000'000)), false};
};

// The backend's shutdown first waits for its signal watcher, which looks for its stop every
// 200 ms of real time and passes for quiet meanwhile: a test that times the shutdown's stages
// on the virtual clock lets it end first.
bool signal_watcher_ended() {
  return test::eventually([] {
    for (const auto& name : core::running_thread_names()) {
      if (name == "signals") return false;
    }
    return true;
  });
}

// A call gate that admits everything, and holds the first command line in `gate` (its channel
// check runs for every command line, on the line thread that handles it) until the test opens it.
struct HoldingGate final : CallGate {
  explicit HoldingGate(std::shared_ptr<test::Gate> held) : gate(std::move(held)) {}
  std::shared_ptr<test::Gate> gate;
  mutable std::atomic<bool> first{true};
  CallVerdict check(std::string_view, const CallerPage&) const override { return {true}; }
  CallVerdict check_channel_fetch(const CallerPage&) const override {
    if (first.exchange(false)) gate->enter();
    return {true};
  }
  bool hears_all_events(const CallerPage&) const override { return true; }
  bool is_local(std::string_view) const override { return true; }
};

// Shuts the backend down without waiting on the virtual clock, whichever way the test leaves
// (a deadline long past ends every wait at once); after the test's own shutdown it does nothing.
struct EndsAtOnce {
  test::HeadlessApp& app;
  core::VirtualClock& clock;
  ~EndsAtOnce() { app.backend->shutdown(ExitDeadline{clock.now() - std::chrono::hours(1)}); }
};

}  // namespace

TEST(ControlBridgeExit, EveryCallReadIsAnsweredOnceBeforeTheConnectionCloses) {
  std::mutex mutex;
  std::map<std::string, Responder> kept;  // by command name
  test::HeadlessApp app([&](AppCore& core) {
    core.command_handler = [&](CommandRequest request) {
      if (request.name == "big") request.responder.resolve_bytes(Bytes(kBigAnswer, 0x5a));
      std::lock_guard lock(mutex);
      kept.emplace(request.name, request.responder);
      return true;
    };
  });
  ASSERT_TRUE(app.started) << app.started.error();
  const int fd = connect_to(app.backend->control_socket_path());
  ASSERT_GE(fd, 0);
  send_line(fd, {{"id", 1}, {"cmd", "answered-while-stopping"}});
  send_line(fd, {{"id", 2}, {"cmd", "never-answered"}});
  send_line(fd, {{"id", 3}, {"cmd", "big"}});
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return kept.size() == 3;
  }));
  // The big answer is queued by now. The application exits: the loop ends, and a call read
  // after that never runs.
  app.backend->stop_loop();
  ASSERT_TRUE(app.wait_loop_ended());
  send_line(fd, {{"id", 4}, {"cmd", "after-the-loop"}});

  test::JoinedThread stopping([&] { app.backend->shutdown(); });
  {
    std::lock_guard lock(mutex);
    kept.at("answered-while-stopping").resolve_json("\"done\"");
  }
  const std::vector<json> lines = lines_until_closed(fd);
  stopping.join();
  ::close(fd);

  std::map<int, std::vector<json>> answers = answers_in(lines);
  ASSERT_EQ(answers.size(), 4u) << "every call is answered";
  for (const auto& [id, got] : answers) EXPECT_EQ(got.size(), 1u) << "call " << id << " answered once";
  EXPECT_EQ(answers[1][0], (json{{"type", "resolve"}, {"id", 1}, {"value", "done"}}));
  EXPECT_EQ(answers[2][0], (json{{"type", "reject"}, {"id", 2}, {"error", "the application is shutting down"}}));
  ASSERT_EQ(answers[3][0].value("type", ""), "resolve");
  auto big = core::base64_decode(answers[3][0]["bytes"].get<std::string>(), core::Base64Padding::Canonical);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kBigAnswer) << "the answer queued is written whole";
  EXPECT_EQ(answers[4][0], (json{{"type", "reject"}, {"id", 4}, {"error", "the application is shutting down"}}));
}

TEST(ControlBridgeExit, AnswersQueuedAndCallsReadLateAreWrittenBeforeTheConnectionCloses) {
  // Far more than the socket holds: written while the client reads, after the shutdown began.
  constexpr size_t kHugeAnswer = kBigAnswer;
  constexpr int kLateCalls = 500;
  // The exit's points are on a clock that moves only while the process is quiet: a loaded
  // machine handles the lines and writes the answers as slowly as it must before a point comes,
  // so the outcome is the exit's, not the machine's speed.
  VirtualMachineClock machine;
  test::QuietClockDriver driver(machine.clock);
  std::atomic<bool> answered{false};
  test::HeadlessApp app([&](AppCore& core) {
    core.command_handler = [&](CommandRequest request) {
      request.responder.resolve_bytes(Bytes(kHugeAnswer, 0x5a));
      answered = true;
      return true;
    };
  });
  ASSERT_TRUE(app.started) << app.started.error();
  EndsAtOnce ends{app, machine.clock};
  const int fd = connect_to(app.backend->control_socket_path());
  ASSERT_GE(fd, 0);
  send_line(fd, {{"id", 0}, {"cmd", "huge"}});
  ASSERT_TRUE(test::eventually([&] { return answered.load(); }));
  app.backend->stop_loop();
  ASSERT_TRUE(app.wait_loop_ended());
  // Calls sent once the loop has ended, as a burst the line thread may still be at when the
  // shutdown begins.
  std::string burst;
  for (int id = 1; id <= kLateCalls; ++id) burst += json{{"id", id}, {"cmd", "late"}}.dump() + "\n";
  ASSERT_EQ(::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));

  test::JoinedThread stopping([&] { app.backend->shutdown(ExitDeadline{machine.clock.now()}); },
                              [&] { machine.clock.advance(std::chrono::hours(1)); });
  const std::vector<json> lines = lines_until_closed(fd);
  stopping.join();
  ::close(fd);

  std::map<int, int> times;
  bool whole = false;
  for (const auto& line : lines) {
    if (line.value("type", "") != "resolve" && line.value("type", "") != "reject") continue;
    const int id = line.value("id", -1);
    ++times[id];
    if (id == 0) {
      auto bytes = core::base64_decode(line.value("bytes", std::string()), core::Base64Padding::Canonical);
      whole = bytes && bytes->size() == kHugeAnswer;
    } else {
      EXPECT_EQ(line.value("error", json()), "the application is shutting down") << line.dump();
    }
  }
  EXPECT_TRUE(whole) << "the huge answer is written whole";
  EXPECT_EQ(times.size(), static_cast<size_t>(kLateCalls + 1)) << "every call is answered";
  for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << "call " << id;
}

// The exit's stages wait until points of one deadline fixed when the exit began, however long
// the steps before them took (here the backend's shutdown starts 2 s into the exit) and however
// soon the stage before them ended. A call still running is answered at the calls' point (not
// 3 s after the shutdown began), and the answers of a client that does not read are waited for
// until the answers' point (not 2 s after the calls' stage ended).
TEST(ControlBridgeExit, EachStageEndsAtItsPointOfTheExitsOneDeadline) {
  struct Row {
    const char* name;
    bool call_running;
  };
  for (const Row row : {Row{"a call still running", true}, Row{"no call running", false}}) {
    SCOPED_TRACE(row.name);
    VirtualMachineClock machine;
    std::mutex mutex;
    std::vector<Responder> held;
    std::atomic<int> handled{0};
    test::HeadlessApp app([&](AppCore& core) {
      core.command_handler = [&](CommandRequest request) {
        if (request.name == "big") {
          request.responder.resolve_bytes(Bytes(kBigAnswer, 0x5a));
        } else {
          std::lock_guard lock(mutex);
          held.push_back(request.responder);
        }
        ++handled;
        return true;
      };
    });
    ASSERT_TRUE(app.started) << app.started.error();
    EndsAtOnce ends{app, machine.clock};
    const int reader = connect_to(app.backend->control_socket_path());
    const int quiet = connect_to(app.backend->control_socket_path());  // never reads
    ASSERT_GE(reader, 0);
    ASSERT_GE(quiet, 0);
    send_line(quiet, {{"id", 1}, {"cmd", "big"}});
    if (row.call_running) send_line(reader, {{"id", 2}, {"cmd", "held"}});
    ASSERT_TRUE(test::eventually([&] { return handled == (row.call_running ? 2 : 1); }));
    app.backend->stop_loop();
    ASSERT_TRUE(app.wait_loop_ended());

    const ExitDeadline exit{machine.clock.now()};
    machine.clock.advance(std::chrono::seconds(2));  // what the exit did before the shutdown
    std::atomic<bool> stopped{false};
    test::JoinedThread stopping(
        [&] {
          app.backend->shutdown(exit);
          stopped = true;
        },
        [&] { machine.clock.advance(std::chrono::hours(1)); });
    ASSERT_TRUE(signal_watcher_ended());
    auto at = [&](core::Duration into_the_exit) {
      machine.clock.advance(exit.begun + into_the_exit - machine.clock.now());
      ASSERT_TRUE(test::settle());
    };
    if (row.call_running) {
      at(kExitCallsWait - std::chrono::milliseconds(1));
      EXPECT_TRUE(answers_now(reader).empty()) << "a call still running may answer until the calls' point";
      at(kExitCallsWait);
      auto answered = answers_now(reader);
      ASSERT_EQ(answered[2].size(), 1u) << "the call still running is answered at the calls' point";
      EXPECT_EQ(answered[2][0], (json{{"type", "reject"}, {"id", 2}, {"error", kShuttingDown}}));
    }
    at(kExitAnswersWait - std::chrono::milliseconds(1));
    EXPECT_FALSE(stopped) << "the answers of the client that does not read are waited for until the answers' point";
    at(kExitAnswersWait);
    EXPECT_TRUE(stopped) << "the shutdown ends once the answers' point has come";
    stopping.join();
    bool closed = false;
    (void)answers_now(reader, &closed);
    EXPECT_TRUE(closed);
    ::close(reader);
    ::close(quiet);
  }
}

// A call that claimed its answer (it is making its change) is left to answer itself at the calls'
// point, and answers with its result until the claimed calls' point: here one answers between
// the two. One that committed its answer (its change is made, it still tidies up) is answered with
// that at the calls' point, and one that commits it between the two points at the claimed calls'
// point; one that claimed and has not answered nor committed by the claimed calls' point is
// answered that it ran, with its outcome not known, and its own answer after that is dropped. A
// call that claimed nothing is answered at the calls' point that the application is shutting down.
TEST(ControlBridgeExit, ACallMakingItsChangeAtTheExitIsAnsweredWithWhatCameOfIt) {
  VirtualMachineClock machine;
  std::mutex mutex;
  std::map<std::string, Responder> held;  // by command name
  test::HeadlessApp app([&](AppCore& core) {
    core.command_handler = [&](CommandRequest request) {
      Responder& r = request.responder;
      if (request.name != "unclaimed") {
        EXPECT_TRUE(r.claim());
      }
      if (request.name == "committed") r.commit(Answer{Answer::Kind::Json, "\"kept\"", {}});
      std::lock_guard lock(mutex);
      held.emplace(request.name, r);
      return true;
    };
  });
  ASSERT_TRUE(app.started) << app.started.error();
  EndsAtOnce ends{app, machine.clock};
  const int fd = connect_to(app.backend->control_socket_path());
  ASSERT_GE(fd, 0);
  const std::map<int, std::string> calls = {
      {1, "answers-late"}, {2, "committed"}, {3, "never-answers"}, {4, "unclaimed"}, {5, "commits-late"}};
  for (const auto& [id, name] : calls) send_line(fd, {{"id", id}, {"cmd", name}});
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return held.size() == calls.size();
  }));
  app.backend->stop_loop();
  ASSERT_TRUE(app.wait_loop_ended());

  const ExitDeadline exit{machine.clock.now()};
  test::JoinedThread stopping([&] { app.backend->shutdown(exit); },
                              [&] { machine.clock.advance(std::chrono::hours(1)); });
  ASSERT_TRUE(signal_watcher_ended());
  std::map<int, std::vector<json>> answers;
  auto at = [&](core::Duration into_the_exit) {
    machine.clock.advance(exit.begun + into_the_exit - machine.clock.now());
    ASSERT_TRUE(test::settle());
    for (auto& [id, got] : answers_now(fd)) answers[id].insert(answers[id].end(), got.begin(), got.end());
  };
  const auto reject = [](int id, const std::string_view text) {
    return json{{"type", "reject"}, {"id", id}, {"error", text}};
  };
  at(kExitCallsWait - std::chrono::milliseconds(1));
  EXPECT_TRUE(answers.empty());
  at(kExitCallsWait);
  EXPECT_EQ(answers[2], std::vector<json>{(json{{"type", "resolve"}, {"id", 2}, {"value", "kept"}})})
      << "the committed answer at the calls' point";
  EXPECT_EQ(answers[4], std::vector<json>{reject(4, kShuttingDownText)});
  EXPECT_TRUE(answers[1].empty() && answers[3].empty() && answers[5].empty()) << "the claimed calls are left to answer";
  held.at("answers-late").resolve_json("\"done\"");
  held.at("commits-late").commit(Answer{Answer::Kind::Json, "\"moved\"", {}});
  at(kExitClaimedWait - std::chrono::milliseconds(1));
  EXPECT_EQ(answers[1], std::vector<json>{(json{{"type", "resolve"}, {"id", 1}, {"value", "done"}})});
  EXPECT_TRUE(answers[3].empty() && answers[5].empty()) << "a claimed call may answer until the claimed calls' point";
  at(kExitClaimedWait);
  EXPECT_EQ(answers[3], std::vector<json>{reject(3, kRanUnfinishedText)});
  EXPECT_EQ(answers[5], std::vector<json>{(json{{"type", "resolve"}, {"id", 5}, {"value", "moved"}})})
      << "the answer committed between the two points";
  held.at("never-answers").resolve_json("\"too late\"");
  held.at("committed").resolve_json("\"again\"");
  held.at("commits-late").resolve_json("\"again\"");
  stopping.join();
  for (auto& [id, got] : answers_in(lines_until_closed(fd))) answers[id].insert(answers[id].end(), got.begin(), got.end());
  ::close(fd);
  for (const auto& [id, name] : calls) EXPECT_EQ(answers[id].size(), 1u) << name << " is answered once";
}

// A call answers just as the exit stops waiting for calls: its answer, a large one still being
// made into its line (the bytes encoded) when the exit answers what is still owed, is queued
// before the exit counts what it must write, so the call gets its one answer before the
// connection closes: here the short one that says the call ran, as a client at the least pace
// would not take the long one in the 2 s left (never the exit's own, which says it did not run).
TEST(ControlBridgeExit, AnAnswerBeingMadeAsTheCallsPointComesIsAnsweredOnce) {
  // Long enough to take a while to encode on any machine.
  constexpr size_t kAnswer = size_t{16} << 20;
  VirtualMachineClock machine;
  std::mutex mutex;
  std::optional<Responder> held;
  test::HeadlessApp app([&](AppCore& core) {
    core.command_handler = [&](CommandRequest request) {
      std::lock_guard lock(mutex);
      held = request.responder;
      return true;
    };
  });
  ASSERT_TRUE(app.started) << app.started.error();
  EndsAtOnce ends{app, machine.clock};
  const int fd = connect_to(app.backend->control_socket_path());
  ASSERT_GE(fd, 0);
  send_line(fd, {{"id", 1}, {"cmd", "big"}});
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return held.has_value();
  }));
  app.backend->stop_loop();
  ASSERT_TRUE(app.wait_loop_ended());

  const ExitDeadline exit{machine.clock.now()};
  test::JoinedThread stopping([&] { app.backend->shutdown(exit); },
                              [&] { machine.clock.advance(std::chrono::hours(1)); });
  ASSERT_TRUE(signal_watcher_ended());
  ASSERT_TRUE(test::settle());  // the exit waits for the call
  test::JoinedThread answering([&] { held->resolve_bytes(Bytes(kAnswer, 0x5a)); });
  ASSERT_TRUE(test::eventually([&] { return held->answered(); }));
  machine.clock.advance(kExitCallsWait);  // while the answer is being made
  const std::vector<json> lines = lines_until_closed(fd);
  answering.join();
  stopping.join();
  ::close(fd);
  // The whole answer: its base64 text in {"type":"resolve","id":1,"bytes":"…"} and a line feed.
  const std::string left_out =
      fmt::format("the call ran; its answer of {} bytes was left out at the exit", core::base64_length(kAnswer) + 37);
  EXPECT_EQ(answers_in(lines)[1], std::vector<json>{(json{{"type", "reject"}, {"id", 1}, {"error", left_out}})});
}

// The room the exit keeps for the short answer of each call still owed holds that call's id, so a
// client whose calls have long ids is promised no more than its budget holds with all of them: at
// the exit's start a client is owed 16 calls, and another call answers 4.5 MiB, where a client at
// the least pace (1 MiB/s) takes 5 MiB by the answers' point. With one-byte ids the answer goes
// whole; with ids of 64 KiB (1 MiB of them in all), as its short form. Every call is answered.
TEST(ControlBridgeExit, TheRoomKeptForTheShortAnswersStillOwedHoldsTheirIds) {
  constexpr size_t kAnswer = (9u << 20) / 2;
  constexpr int kOwed = 16;
  struct Row {
    const char* name;
    size_t id_bytes;  // of each call still owed, as a text
    bool whole;       // the long answer goes whole
  };
  const Row rows[] = {{"one-byte ids", 1, true}, {"ids of 64 KiB", 64u << 10, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VirtualMachineClock machine;
    std::mutex mutex;
    std::optional<Responder> big;
    std::vector<Responder> owed;
    test::HeadlessApp app([&](AppCore& core) {
      core.command_handler = [&](CommandRequest request) {
        std::lock_guard lock(mutex);
        if (request.name == "big") {
          big = request.responder;
        } else {
          owed.push_back(request.responder);
        }
        return true;
      };
    });
    ASSERT_TRUE(app.started) << app.started.error();
    EndsAtOnce ends{app, machine.clock};
    const int fd = connect_to(app.backend->control_socket_path());
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kOwed; ++i) {
      std::string id(row.id_bytes, 'i');
      id[0] = static_cast<char>('a' + i);
      send_line(fd, {{"id", id}, {"cmd", "owed"}});
    }
    send_line(fd, {{"id", 0}, {"cmd", "big"}});
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(mutex);
      return big && owed.size() == kOwed;
    }));
    app.backend->stop_loop();
    ASSERT_TRUE(app.wait_loop_ended());
    ASSERT_TRUE(test::settle());
    (void)answers_now(fd);  // its socket holds nothing unread at the exit

    const ExitDeadline exit{machine.clock.now()};
    test::JoinedThread stopping([&] { app.backend->shutdown(exit); },
                                [&] { machine.clock.advance(std::chrono::hours(1)); });
    ASSERT_TRUE(signal_watcher_ended());
    ASSERT_TRUE(test::settle());  // the exit waits for the calls
    big->resolve_json("\"" + std::string(kAnswer, 'a') + "\"");
    machine.clock.advance(kExitCallsWait);
    const std::vector<json> lines = lines_until_closed(fd);
    stopping.join();
    ::close(fd);

    int shutting_down = 0;
    std::vector<json> answers_to_big;
    for (const json& line : lines) {
      const std::string type = line.is_object() ? line.value("type", "") : "";
      if (type != "resolve" && type != "reject") continue;
      if (line["id"] == 0) {
        answers_to_big.push_back(line);
      } else if (line["id"].is_string() && line["id"].get<std::string>().size() == row.id_bytes &&
                 line.value("error", json()) == kShuttingDown) {
        ++shutting_down;
      }
    }
    EXPECT_EQ(shutting_down, kOwed) << "every call still owed is answered";
    ASSERT_EQ(answers_to_big.size(), 1u);
    const json& answer = answers_to_big[0];
    if (row.whole) {
      EXPECT_EQ(answer.value("value", std::string()).size(), kAnswer) << "the long answer goes whole";
      continue;
    }
    const std::string left_out = answer.value("error", std::string());
    EXPECT_TRUE(left_out.starts_with("the call ran; its answer of ") && left_out.ends_with(" bytes was left out at the exit"))
        << "the long answer goes as its short form: " << left_out.substr(0, 200);
  }
}

// Lines read before the exit began are handled before it answers what is still owed, even when
// the line thread is held up: here the first line waits in the call gate while the others queue
// behind it. They are all answered, once; none is lost when the connection closes. When the line
// thread is still held at the calls' point, the lines it has not got to are answered then, under
// their ids (written last, as a library that sorts its keys writes them), without it.
TEST(ControlBridgeExit, LinesReadBeforeTheExitAreAnsweredOnceBeforeTheConnectionCloses) {
  struct Row {
    const char* name;
    bool held_past_the_calls_point;
  };
  for (const Row row : {Row{"the line thread goes on at once", false}, Row{"it is held past the calls' point", true}}) {
    SCOPED_TRACE(row.name);
    VirtualMachineClock machine;
    auto gate = std::make_shared<test::Gate>();
    test::OpenOnExit open_on_exit(*gate);
    test::HeadlessApp app([&](AppCore& core) {
      core.gate = std::make_unique<HoldingGate>(gate);
      core.command_handler = [](CommandRequest request) {
        request.responder.resolve_json("\"ran\"");
        return true;
      };
    });
    ASSERT_TRUE(app.started) << app.started.error();
    EndsAtOnce ends{app, machine.clock};
    app.backend->stop_loop();
    ASSERT_TRUE(app.wait_loop_ended());
    const int fd = connect_to(app.backend->control_socket_path());
    ASSERT_GE(fd, 0);
    constexpr int kCalls = 5;
    for (int id = 1; id <= kCalls; ++id) send_line(fd, {{"id", id}, {"cmd", "call"}});
    ASSERT_TRUE(gate->wait_inside(1));

    const ExitDeadline exit{machine.clock.now()};
    test::JoinedThread stopping([&] { app.backend->shutdown(exit); },
                                [&] {
                                  gate->open();
                                  machine.clock.advance(std::chrono::hours(1));
                                });
    ASSERT_TRUE(signal_watcher_ended());
    ASSERT_TRUE(test::settle());  // the shutdown has gone as far as it goes with the line held
    std::map<int, std::vector<json>> early;
    if (row.held_past_the_calls_point) {
      machine.clock.advance(kExitCallsWait);
      ASSERT_TRUE(test::eventually([&] {
        for (auto& [id, got] : answers_now(fd)) early[id].insert(early[id].end(), got.begin(), got.end());
        return early.size() == size_t{kCalls - 1};
      })) << "the lines behind the held one are answered at the calls' point";
    }
    gate->open();
    const std::vector<json> lines = lines_until_closed(fd);
    stopping.join();
    ::close(fd);
    std::map<int, std::vector<json>> answers = answers_in(lines);
    for (auto& [id, got] : early) answers[id].insert(answers[id].begin(), got.begin(), got.end());
    EXPECT_EQ(answers.size(), size_t{kCalls}) << "every line read before the exit is answered";
    for (const auto& [id, got] : answers) {
      EXPECT_EQ(got, std::vector<json>{(json{{"type", "reject"}, {"id", id}, {"error", kShuttingDown}})}) << "call " << id;
    }
  }
}

// A long line read before the exit began but handled after it (here behind another long line
// held in the call gate) is given up and answered at once as the exit answers the calls it
// overtakes, under its id, even one that the line thread would have answered itself (the
// "memory" op, parsed whole, would have answered the program's memory).
TEST(ControlBridgeExit, ALongLineTheExitFindsUnreadIsGivenUpAndAnsweredUnderItsId) {
  VirtualMachineClock machine;
  auto gate = std::make_shared<test::Gate>();
  test::OpenOnExit open_on_exit(*gate);
  test::HeadlessApp app([&](AppCore& core) { core.gate = std::make_unique<HoldingGate>(gate); });
  ASSERT_TRUE(app.started) << app.started.error();
  EndsAtOnce ends{app, machine.clock};
  app.backend->stop_loop();
  ASSERT_TRUE(app.wait_loop_ended());
  const int fd = connect_to(app.backend->control_socket_path());
  ASSERT_GE(fd, 0);
  // Both long enough for the thread of long lines; the second has its id last.
  const std::string pad(size_t{2} << 20, 'p');
  send_line(fd, {{"id", 1}, {"cmd", "held"}, {"args", {{"pad", pad}}}});
  ASSERT_TRUE(gate->wait_inside(1));
  const std::string memory = R"({"op":"memory","pad":")" + pad + R"(","id":2})" "\n";
  ASSERT_EQ(::send(fd, memory.data(), memory.size(), MSG_NOSIGNAL), static_cast<ssize_t>(memory.size()));
  ASSERT_TRUE(test::eventually([&] {
    int unread = 0;
    return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
  })) << "the control socket read the whole line";

  test::JoinedThread stopping([&] { app.backend->shutdown(ExitDeadline{machine.clock.now()}); },
                              [&] {
                                gate->open();
                                machine.clock.advance(std::chrono::hours(1));
                              });
  ASSERT_TRUE(signal_watcher_ended());
  ASSERT_TRUE(test::settle());  // the exit has begun, and waits for the lines read
  gate->open();
  const std::vector<json> lines = lines_until_closed(fd);
  stopping.join();
  ::close(fd);
  std::map<int, std::vector<json>> answers = answers_in(lines);
  ASSERT_EQ(answers.size(), 2u) << "both lines are answered";
  EXPECT_EQ(answers[1], std::vector<json>{(json{{"type", "reject"}, {"id", 1}, {"error", kShuttingDown}})});
  EXPECT_EQ(answers[2], std::vector<json>{(json{{"type", "reject"}, {"id", 2}, {"error", kShuttingDown}})});
}

// A toast action still running (its click waits for the program it launches) is answered like
// a call still running: "the application is shutting down" at the calls' point, and only that.
TEST(ControlBridgeExit, AToastActionStillRunningIsAnsweredOnce) {
  VirtualMachineClock machine;
  auto launcher = std::make_shared<test::Gate>();
  test::OpenOnExit open_on_exit(*launcher);
  os::notify::set_protocol_launcher([launcher](const std::string&) {
    launcher->enter();
    return Ok();
  });
  struct LauncherBack {
    ~LauncherBack() { os::notify::set_protocol_launcher(nullptr); }
  } launcher_back;
  auto centre = os::notify::ActionCentre::global();
  centre->reset();
  os::notify::ShownToast toast;
  toast.app_id = "app.vedur.desktop";
  toast.launch = "vedur://toast";
  toast.activation_type = "protocol";
  ASSERT_EQ(centre->show(toast), 0);
  const uint64_t toast_id = centre->toasts().back().id;

  test::HeadlessApp app;
  ASSERT_TRUE(app.started) << app.started.error();
  EndsAtOnce ends{app, machine.clock};
  const int fd = connect_to(app.backend->control_socket_path());
  ASSERT_GE(fd, 0);
  send_line(fd, {{"id", 1}, {"op", "toast"}, {"action", "click"}, {"toast", toast_id}});
  ASSERT_TRUE(launcher->wait_inside(1));
  app.backend->stop_loop();
  ASSERT_TRUE(app.wait_loop_ended());

  const ExitDeadline exit{machine.clock.now()};
  test::JoinedThread stopping([&] { app.backend->shutdown(exit); },
                              [&] {
                                launcher->open();
                                machine.clock.advance(std::chrono::hours(1));
                              });
  ASSERT_TRUE(signal_watcher_ended());
  machine.clock.advance(kExitCallsWait);
  ASSERT_TRUE(test::settle());
  launcher->open();  // the click ends now: its own answer comes too late
  const std::vector<json> lines = lines_until_closed(fd);
  stopping.join();
  ::close(fd);
  std::vector<json> answers;
  for (const auto& line : lines) {
    if (line.value("type", "") == "resolve" || line.value("type", "") == "reject") answers.push_back(line);
  }
  ASSERT_EQ(answers.size(), 1u) << "the toast action is answered once";
  EXPECT_EQ(answers[0], (json{{"type", "reject"}, {"id", 1}, {"error", kShuttingDown}}));
  // The click's thread ends on its own once let go.
  EXPECT_TRUE(test::eventually([] {
    for (const auto& name : core::running_thread_names()) {
      if (name == "ctl-toast") return false;
    }
    return true;
  }));
}

// A key script still playing when the exit begins stops at the end of the part it is at and is
// answered with what it did, without the exit waiting for the calls' point: no script, however
// long, holds the exit. The keys it held are released first: AltRight with the fake left Ctrl
// its press added, then ShiftLeft. (The script's first key event waits in a listener of the
// keyboard, so the script is at its first part when the exit begins.)
TEST(ControlBridgeExit, AKeyScriptPlayingAtTheExitStopsThereAndIsAnsweredAtOnce) {
  constexpr size_t kTaps = 3 * os::input::KeysAction::kPartTokens;
  VirtualMachineClock machine;
  auto gate = std::make_shared<test::Gate>();
  test::OpenOnExit open_on_exit(*gate);
  auto& keyboard = os::sim::World::global().keyboard();
  struct Layout {
    os::sim::Keyboard& keyboard;
    ~Layout() { keyboard.set_altgr_layout(false); }  // the script sets it for the process
  } layout{keyboard};
  using Note = std::tuple<uint16_t, bool, bool>;  // vkey, released, synthetic
  // Shared with the listener, which a script still playing may call after the test has left.
  struct Seen {
    std::atomic<bool> first{true};
    std::atomic<uint64_t> pushed{0};
    std::mutex mutex;
    std::vector<Note> last;  // the last three events
  };
  auto seen = std::make_shared<Seen>();
  struct Listening {
    os::sim::Keyboard& keyboard;
    uint64_t id;
    ~Listening() { keyboard.unsubscribe(id); }
  } listening{keyboard, keyboard.subscribe([seen, gate](const os::sim::KeyEvent& e) {
                ++seen->pushed;
                {
                  std::lock_guard lock(seen->mutex);
                  seen->last.emplace_back(e.vkey, e.released(), e.synthetic);
                  if (seen->last.size() > 3) seen->last.erase(seen->last.begin());
                }
                if (seen->first.exchange(false)) gate->enter();
              })};
  test::HeadlessApp app;
  ASSERT_TRUE(app.started) << app.started.error();
  EndsAtOnce ends{app, machine.clock};
  const int fd = connect_to(app.backend->control_socket_path());
  ASSERT_GE(fd, 0);
  std::string script = "+ShiftLeft +AltRight ";
  for (size_t i = 0; i < kTaps; ++i) script += "F1 ";
  send_line(fd, {{"id", 1}, {"op", "keys"}, {"script", script}, {"altgr", true}});
  ASSERT_TRUE(gate->wait_inside(1)) << "the script began to play";
  app.backend->stop_loop();
  ASSERT_TRUE(app.wait_loop_ended());

  const ExitDeadline exit{machine.clock.now()};
  test::JoinedThread stopping([&] { app.backend->shutdown(exit); },
                              [&] {
                                gate->open();
                                machine.clock.advance(std::chrono::hours(1));
                              });
  ASSERT_TRUE(signal_watcher_ended());
  ASSERT_TRUE(test::settle());  // the exit has begun
  gate->open();                 // the part at work goes on to its end
  const std::vector<json> lines = lines_until_closed(fd);
  const core::Instant closed_at = machine.clock.now();
  machine.clock.advance(std::chrono::hours(1));  // an exit still waiting for a point ends now
  stopping.join();
  ::close(fd);
  const uint64_t pushed = seen->pushed.load();
  ASSERT_GT(pushed, 3u);
  const std::string said = fmt::format(
      "key script stopped by the exit after {} of its events were pushed; the 2 keys it held down were released",
      pushed - 3);
  EXPECT_EQ(answers_in(lines)[1], std::vector<json>{(json{{"type", "reject"}, {"id", 1}, {"error", said}})});
  EXPECT_EQ(closed_at, exit.begun) << "the exit waited for no point of its deadline";
  EXPECT_LE(pushed, 2 * os::input::KeysAction::kPartTokens + 3) << "the script stopped after the part it was at";
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->last, (std::vector<Note>{{0x12, true, false}, {0x11, true, true}, {0x10, true, false}}))
        << "AltRight, its fake left Ctrl, then ShiftLeft, released";
  }
  EXPECT_FALSE(keyboard.is_down("ShiftLeft"));
  EXPECT_FALSE(keyboard.is_down("AltRight"));
}

// A handler that finds the application gone (its last holder let it go while the control socket
// still reads) reaches nothing of it: a line is answered as the exit answers one it did not run,
// under its id, and a new connection is not greeted, as at the exit.
TEST(ControlBridgeExit, ALineOrConnectionThatFindsTheApplicationGoneIsAnsweredAsTheExitDoes) {
  std::atomic<bool> handed_on{false};
  // Outlives the application's test fixture: the backend, and its control socket, go on once the
  // application has gone.
  std::unique_ptr<Backend> backend;
  test::HeadlessApp app([&](AppCore& core) {
    core.command_handler = [&](CommandRequest request) {
      handed_on = true;
      request.responder.resolve_json("\"ran\"");
      return true;
    };
  });
  ASSERT_TRUE(app.started) << app.started.error();
  backend = std::move(app.core->backend);
  app.core.reset();  // its last holder lets it go
  const int fd = connect_to(app.backend->control_socket_path());
  ASSERT_GE(fd, 0);
  send_line(fd, {{"id", 7}, {"cmd", "some_command"}});
  send_line(fd, {{"id", 8}, {"op", "memory"}});
  ::shutdown(fd, SHUT_WR);
  const std::vector<json> lines = lines_until_closed(fd);
  ::close(fd);
  EXPECT_EQ(lines, (std::vector<json>{{{"type", "reject"}, {"id", 7}, {"error", kShuttingDown}},
                                      {{"type", "reject"}, {"id", 8}, {"error", kShuttingDown}}}));
  EXPECT_FALSE(handed_on);
}
