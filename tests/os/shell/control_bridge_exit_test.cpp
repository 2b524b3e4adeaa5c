// The control socket at the application's exit: once the event loop has ended, every call
// read gets exactly one answer before the connection closes — the call's own when it comes
// while the backend shuts down, else "the application is shutting down" — and a large answer
// still queued is written whole.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base64.h"
#include "headless_app.h"
#include "unix_connect.h"
#include "support/joined_thread.h"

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

  std::map<int, std::vector<json>> answers;
  for (const auto& line : lines) {
    if (line.value("type", "") == "resolve" || line.value("type", "") == "reject") {
      answers[line.value("id", 0)].push_back(line);
    }
  }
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
  std::atomic<bool> answered{false};
  test::HeadlessApp app([&](AppCore& core) {
    core.command_handler = [&](CommandRequest request) {
      request.responder.resolve_bytes(Bytes(kHugeAnswer, 0x5a));
      answered = true;
      return true;
    };
  });
  ASSERT_TRUE(app.started) << app.started.error();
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

  test::JoinedThread stopping([&] { app.backend->shutdown(); });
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
