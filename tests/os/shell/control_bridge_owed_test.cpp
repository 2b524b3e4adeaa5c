// What one control connection may be owed at once: its calls handed on and its control actions
// answered off the line thread count until each is answered; at the bound no more of its lines
// are read (they wait in its socket, none is refused), other connections go on, and its lines are
// handled in turn as its answers come.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "headless_app.h"
#include "os/shell/headless/control_bridge.h"
#include "os/sim/fault_plan.h"
#include "support/joined_thread.h"
#include "support/quiet.h"
#include "unix_connect.h"

using namespace vedur;
using namespace vedur::os::shell;
using nlohmann::json;

namespace {

void send_owed_lines(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
}

// The next answer (a resolve or reject line) on `fd`; null when none comes within `wait`.
json next_owed_answer(int fd, std::string& buffer, std::chrono::milliseconds wait = test::kPatience) {
  for (;;) {
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      json line = json::parse(buffer.substr(0, nl), nullptr, false);
      buffer.erase(0, nl + 1);
      const std::string type = line.is_object() ? line.value("type", "") : "";
      if (type == "resolve" || type == "reject") return line;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return nullptr;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return nullptr;
    buffer.append(buf, static_cast<size_t>(n));
  }
}

// An application whose "held" calls wait for the test to answer them and whose "quick" ones are
// answered at once. However the test leaves, what is held is answered before it goes.
class HeldCalls {
 public:
  HeldCalls()
      : app([this](AppCore& core) {
          core.command_handler = [this](CommandRequest request) {
            if (request.name == "quick") {
              request.responder.resolve_json("\"quick\"");
            } else {
              std::lock_guard lock(mutex_);
              held_.push_back(request.responder);
            }
            return true;
          };
        }) {}
  ~HeldCalls() {
    std::lock_guard lock(mutex_);
    for (auto& r : held_) r.reject(json("the test is over"));
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Answers the held call `index` (in the order they came), or all of them.
  void answer(size_t index) {
    std::lock_guard lock(mutex_);
    held_.at(index).resolve_json("\"done\"");
  }
  void answer_all() {
    std::lock_guard lock(mutex_);
    for (auto& r : held_) r.resolve_json("\"done\"");
  }

 private:
  // Before the application: its handler may still come while it goes.
  std::mutex mutex_;
  std::vector<Responder> held_;

 public:
  test::HeadlessApp app;
};

}  // namespace

TEST(ControlBridgeOwed, AConnectionOwedItsBoundIsReadNoMoreUntilAnAnswerComes) {
  constexpr size_t kBound = headless::kMaxAnswersOwed;
  HeldCalls calls;
  test::HeadlessApp& app = calls.app;
  ASSERT_TRUE(app.started) << app.started.error();
  auto held_count = [&] { return calls.count(); };
  auto answer_held = [&](size_t index) { calls.answer(index); };

  const int busy = test::connect_to(app.backend->control_socket_path());
  const int other = test::connect_to(app.backend->control_socket_path());
  ASSERT_GE(busy, 0);
  ASSERT_GE(other, 0);
  std::string busy_buffer, other_buffer;
  // As many calls as the connection may be owed, then one more call and one control action
  // that would be answered later: those two wait, unread and unrefused.
  std::string lines;
  for (size_t id = 1; id <= kBound; ++id) lines += json{{"id", id}, {"cmd", "held"}}.dump() + "\n";
  lines += json{{"id", kBound + 1}, {"cmd", "held"}}.dump() + "\n";
  lines += json{{"id", kBound + 2}, {"op", "inspect"}}.dump() + "\n";
  send_owed_lines(busy, lines);
  ASSERT_TRUE(test::eventually([&] { return held_count() == kBound; }));
  // Another connection is not held up, and meanwhile nothing more of the busy one is handled.
  send_owed_lines(other, json{{"id", 1}, {"cmd", "quick"}}.dump() + "\n");
  EXPECT_EQ(next_owed_answer(other, other_buffer), (json{{"type", "resolve"}, {"id", 1}, {"value", "quick"}}));
  EXPECT_EQ(next_owed_answer(busy, busy_buffer, std::chrono::milliseconds(200)), nullptr)
      << "an answer came to the connection owed its bound";
  EXPECT_EQ(held_count(), kBound);
  // One answer comes: the next line is read and handled at once (not when the reader's poll next
  // gives up waiting: by the time the process is quiet), and is owed in its turn.
  ASSERT_TRUE(test::settle());
  answer_held(0);
  EXPECT_EQ(next_owed_answer(busy, busy_buffer), (json{{"type", "resolve"}, {"id", 1}, {"value", "done"}}));
  ASSERT_TRUE(test::settle());
  ASSERT_EQ(held_count(), kBound + 1);
  // Another: the control action is read and answered.
  answer_held(1);
  EXPECT_EQ(next_owed_answer(busy, busy_buffer), (json{{"type", "resolve"}, {"id", 2}, {"value", "done"}}));
  const json inspected = next_owed_answer(busy, busy_buffer);
  EXPECT_EQ(inspected.value("type", ""), "resolve") << inspected.dump();
  EXPECT_EQ(inspected.value("id", 0u), kBound + 2);
  ::close(busy);
  ::close(other);
}

// A client that has finished sending (its side shut) while a call of its is owed keeps its
// connection until that answer is out, and no longer: once the answer comes, the connection closes
// at once, not when the reader's poll next gives up waiting (by the time the process is quiet, the
// client has read its answer and the end).
TEST(ControlBridgeOwed, AConnectionWhoseClientFinishedSendingClosesOnceItsLastAnswerIsOut) {
  HeldCalls calls;
  test::HeadlessApp& app = calls.app;
  ASSERT_TRUE(app.started) << app.started.error();
  for (size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int fd = test::connect_to(app.backend->control_socket_path());
    ASSERT_GE(fd, 0);
    send_owed_lines(fd, json{{"id", round}, {"cmd", "held"}}.dump() + "\n");
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    ASSERT_TRUE(test::eventually([&] { return calls.count() == round + 1; }));
    ASSERT_TRUE(test::settle());
    std::string got;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    ASSERT_LT(n, 0) << "the connection stays while its call is owed";
    calls.answer(round);
    ASSERT_TRUE(test::settle());
    got.clear();
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_NE(got.find("{\"type\":\"resolve\",\"id\":" + std::to_string(round) + ",\"value\":\"done\"}\n"),
              std::string::npos)
        << got;
    EXPECT_EQ(n, 0) << "the connection is closed once its answer is out";
    ::close(fd);
  }
}

// At the exit the lines a connection owed its bound has sent are of two kinds: those Vedur had
// read (taken from the socket with the last ones it handed over, waiting for an answer to go)
// are calls read, each answered once, as the exit answers a call; those still in the socket are
// never read and get nothing.
TEST(ControlBridgeOwed, AtTheExitTheLinesReadPastTheBoundAreAnsweredOnceAndTheUnreadNone) {
  constexpr size_t kBound = headless::kMaxAnswersOwed;
  HeldCalls held;
  test::HeadlessApp& app = held.app;
  ASSERT_TRUE(app.started) << app.started.error();
  auto held_count = [&] { return held.count(); };
  const int fd = test::connect_to(app.backend->control_socket_path());
  ASSERT_GE(fd, 0);
  auto calls = [](size_t from, size_t to) {
    std::string lines;
    for (size_t id = from; id <= to; ++id) lines += json{{"id", id}, {"cmd", "held"}}.dump() + "\n";
    return lines;
  };
  send_owed_lines(fd, calls(1, kBound - 1));
  ASSERT_TRUE(test::eventually([&] { return held_count() == kBound - 1; }));
  // One short write, read at once: its first line reaches the bound, the two after it are read
  // with it and wait.
  send_owed_lines(fd, calls(kBound, kBound + 2));
  ASSERT_TRUE(test::eventually([&] { return held_count() == kBound; }));
  // Sent once the connection is owed its bound: it stays in the socket.
  send_owed_lines(fd, calls(kBound + 3, kBound + 3));

  // The exit is held once it has handed over the lines read past the bound, before it would
  // read on: a call held is answered meanwhile, so the connection has room when it goes on.
  struct Released {
    ~Released() { os::sim::FaultPlan::global().reset(); }
  } released;
  os::sim::FaultPlan::global().add({"ControlServer::read_last", os::sim::FaultKind::Hang});
  app.backend->stop_loop();
  ASSERT_TRUE(app.wait_loop_ended());
  test::JoinedThread stopping([&] { app.backend->shutdown(); }, [] { os::sim::FaultPlan::global().reset(); });
  std::map<size_t, std::vector<json>> answers;
  std::string buffer;
  auto take_answer = [&] {
    const json answer = next_owed_answer(fd, buffer);
    if (!answer.is_object()) return false;
    answers[answer.value("id", size_t{0})].push_back(answer);
    return true;
  };
  // The lines read past the bound are answered as the exit begins.
  for (size_t id : {kBound + 1, kBound + 2}) {
    while (answers.count(id) == 0) ASSERT_TRUE(take_answer()) << "call " << id << " unanswered when the exit began";
  }
  held.answer(0);
  while (answers.count(1) == 0) ASSERT_TRUE(take_answer()) << "held call 1 unanswered";
  os::sim::FaultPlan::global().reset();
  held.answer_all();
  for (json answer; (answer = next_owed_answer(fd, buffer)).is_object();) {
    answers[answer.value("id", size_t{0})].push_back(answer);
  }
  stopping.join();
  ::close(fd);

  const json kShuttingDown = "the application is shutting down";
  for (size_t id = 1; id <= kBound + 2; ++id) {
    ASSERT_EQ(answers[id].size(), 1u) << "call " << id;
    const json& answer = answers[id][0];
    if (id > kBound) {
      EXPECT_EQ(answer, (json{{"type", "reject"}, {"id", id}, {"error", kShuttingDown}})) << "call " << id;
    } else {
      EXPECT_TRUE(answer.value("value", json()) == "done" || answer.value("error", json()) == kShuttingDown)
          << answer.dump();
    }
  }
  EXPECT_EQ(answers.count(kBound + 3), 0u) << "a line never read got an answer";
}
