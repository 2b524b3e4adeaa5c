// A call's id comes back in its answer as the client wrote it, whatever JSON value it is: a
// client matches its answers by the text it sent, so a number the parser would round or write
// another way (beyond 64 bits, -0, 1e2, 1.50) must not come back changed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "headless_app.h"
#include "unix_connect.h"

using namespace vedur;
using namespace vedur::os::shell;
using nlohmann::json;

namespace {

// A raw line client of the control socket: lines go as written, answers come as read.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(test::connect_to(path)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<size_t>(n);
    }
  }
  // The next line that is an answer or an error (the greeting and events are passed over), as
  // written; empty when the connection ends or nothing comes within the patience.
  std::string answer() {
    for (;;) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.starts_with("{\"type\":\"resolve\"") || line.starts_with("{\"type\":\"reject\"") ||
            line.starts_with("{\"type\":\"error\"")) {
          return line;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(std::chrono::milliseconds(test::kPatience).count())) <= 0) return "";
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// The application: "quick" resolves, anything else is not found.
test::HeadlessApp quick_app() {
  return test::HeadlessApp([](AppCore& core) {
    core.command_handler = [](CommandRequest request) {
      if (request.name != "quick") return false;
      request.responder.resolve_json("\"quick\"");
      return true;
    };
  });
}

// The id forms whose parsed value written out again differs from what was sent, and some that
// do not, each as the client writes it.
const char* const kIds[] = {
    "123456789012345678901234567890",  // beyond 64 bits
    "18446744073709551616",            // one past the largest unsigned 64-bit number
    "-9223372036854775809",            // one below the smallest signed 64-bit number
    "-0",
    "1e2",
    "1E+2",
    "1.50",
    "1.0",
    "0.1000000000000000055511151231257827",
    "7",
    "\"seven\"",
    "\"caf\\u00e9 \\\"q\\\"\"",  // a text with escapes, written as sent
    "\"café\"",
    "[1, 2.50,{\"a\" : -0}]",
    "{\"n\":1.0}",
    "true",
    "null",
};

}  // namespace

// Every kind of answer carries the id's own text: a command's resolve and reject, a control
// action's answer and its refusal.
TEST(ControlBridgeIds, EachAnswerEchoesTheIdAsItsClientWroteIt) {
  auto app = quick_app();
  ASSERT_TRUE(app.started) << app.started.error();
  RawClient client(app.backend->control_socket_path());
  ASSERT_TRUE(client.connected());
  struct Shape {
    const char* name;
    std::string before;  // the line up to the id
    std::string after;   // the line after it
    std::string answer_after;
  };
  const Shape shapes[] = {
      {"a command's answer, the id first", "{\"id\":", ",\"cmd\":\"quick\"}", ",\"value\":\"quick\"}"},
      {"a command's answer, the id last after white space", "{\"cmd\":\"quick\", \"id\" :  ", " }",
       ",\"value\":\"quick\"}"},
      {"a command not found", "{\"id\":", ",\"cmd\":\"nope\"}", ",\"error\":\"Command nope not found\"}"},
      {"a control action", "{\"op\":\"input\",\"id\":", "}", ",\"value\":null}"},
      {"a control action refused", "{\"id\":", ",\"op\":7}", ",\"error\":\"\\\"op\\\" must be a text\"}"},
      {"a key written with an escape", "{\"cmd\":\"quick\",\"\\u0069d\":", "}", ",\"value\":\"quick\"}"},
  };
  for (const Shape& shape : shapes) {
    for (const char* id : kIds) {
      SCOPED_TRACE(std::string(shape.name) + ": " + id);
      client.send(shape.before + id + shape.after);
      const std::string answer = client.answer();
      const std::string type = shape.answer_after.starts_with(",\"value\"") ? "resolve" : "reject";
      EXPECT_EQ(answer, "{\"type\":\"" + type + "\",\"id\":" + id + shape.answer_after);
      EXPECT_TRUE(json::accept(answer)) << answer;
    }
  }
}

// A line given the id twice is answered under the last, as the parser keeps it, as written.
TEST(ControlBridgeIds, TheLastOfTwoIdsIsEchoedAsWritten) {
  auto app = quick_app();
  ASSERT_TRUE(app.started) << app.started.error();
  RawClient client(app.backend->control_socket_path());
  ASSERT_TRUE(client.connected());
  client.send(R"({"id":1.0,"cmd":"quick","id":1e2})");
  EXPECT_EQ(client.answer(), R"({"type":"resolve","id":1e2,"value":"quick"})");
  client.send(R"({"id":1.0,"cmd":"quick","\u0069d":2.50})");
  EXPECT_EQ(client.answer(), R"({"type":"resolve","id":2.50,"value":"quick"})");
}

// A line refused before it is parsed is answered under the id its start shows, as written,
// however long the number.
TEST(ControlBridgeIds, ALineRefusedBeforeItsParseEchoesTheIdAsWritten) {
  auto app = quick_app();
  ASSERT_TRUE(app.started) << app.started.error();
  RawClient client(app.backend->control_socket_path());
  ASSERT_TRUE(client.connected());
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::string long_number = "1" + std::string(60, '0') + ".50e-3";
  for (const std::string& id : {std::string("123456789012345678901234567890"), std::string("-0"), std::string("1.50"),
                               long_number, std::string("1e400"), std::string("-1E+309"), std::string("\"seven\"")}) {
    SCOPED_TRACE(id);
    client.send("{\"id\":" + id + ",\"cmd\":\"quick\",\"args\":" + deep + "}");
    EXPECT_EQ(client.answer(),
              "{\"type\":\"reject\",\"id\":" + id + ",\"error\":\"JSON nested deeper than 64 levels\"}");
    client.send("{\"id\":" + id + ",\"cmd\":\"quick\",}");
    EXPECT_EQ(client.answer(),
              "{\"type\":\"reject\",\"id\":" + id + ",\"error\":\"expected one JSON object per line\"}");
  }
  // What only looks like a number is no id to echo.
  for (const std::string& id : {std::string("01"), std::string("1."), std::string("-"), std::string("1e"),
                                std::string("+1"), std::string(".5")}) {
    SCOPED_TRACE(id);
    client.send("{\"id\":" + id + ",\"cmd\":\"quick\",}");
    EXPECT_EQ(client.answer(), "{\"type\":\"error\",\"error\":\"expected one JSON object per line\"}");
  }
}
