// The control socket of the real program under clients that misbehave: wrong field types,
// deep nesting, clients that never read, half-closed connections, over-long lines and large
// bodies.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/base64.h"
#include "support/joined_thread.h"
#include "support/wait.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// A bare connection: it reads only when asked to.
struct RawClient {
  int fd = -1;
  std::string buffer;

  // Connects, retrying while the program has not started listening yet.
  explicit RawClient(const fs::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = socket.string();
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    const bool connected = vedur::test::eventually([&] {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
      ::close(fd);
      fd = -1;
      return false;
    });
    if (!connected) ADD_FAILURE() << "no control socket at " << path;
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send_all(const std::string& s) const {
    size_t sent = 0;
    while (sent < s.size()) {
      ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<size_t>(n);
    }
  }
  // The next line; none at the end of the stream or when nothing came in time.
  std::optional<std::string> line(int timeout_ms = int(std::chrono::milliseconds(vedur::test::kPatience).count())) {
    for (;;) {
      size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffer.append(buf, static_cast<size_t>(n));
    }
  }
};

// Resident memory of a process, in bytes.
size_t resident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      size_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Sends `text` (whole lines) and checks the answer to it, which comes under the id the text
// starts with (`{"id":X,...`), even when the rest of the line is refused.
void expect_answer(ControlClient& client, const std::string& text, const std::string& type,
                   const std::string& error, const std::string& label) {
  json id = json::parse(text.substr(0, text.find(',')) + "}")["id"];
  json reply = client.send_text(text, id);
  EXPECT_EQ(reply["type"], type) << label;
  EXPECT_EQ(reply.value("error", ""), error) << label;
}

// Asks the program to quit and checks that it exits cleanly.
void quit(ControlClient& client, VedurProcess& vedur) {
  EXPECT_EQ(client.call("quit_now")["type"], "resolve");
  EXPECT_EQ(vedur.wait(), 0);
}

// Clips staged in the program's "Desktop" clips folder: one of the largest size given (on its
// way to the page it takes all the clip memory) and a small one. No paths when the folder is
// not known.
struct StagedClips {
  fs::path large;
  fs::path small;
  std::string small_bytes = std::string(64u << 10, 's');
};

StagedClips stage_clips(ControlClient& client, size_t largest) {
  StagedClips staged;
  const json dir = client.call("get_clips_dir");
  EXPECT_EQ(dir.value("type", ""), "resolve") << dir.dump();
  if (!dir.contains("value") || !dir["value"].is_string()) return staged;
  const fs::path clips = fs::path(dir["value"].get<std::string>()) / "Desktop";
  fs::create_directories(clips);
  staged.large = clips / "clip-1700000000000.mp4";
  staged.small = clips / "clip-1700000000001.mp4";
  std::ofstream(staged.large, std::ios::binary) << std::string(largest, 'L');
  std::ofstream(staged.small, std::ios::binary) << staged.small_bytes;
  return staged;
}

// Reads the small staged clip through `client`: it comes whole.
void expect_small_read(ControlClient& client, const StagedClips& staged) {
  const json read = client.call("read_local_clip", {{"path", staged.small.string()}});
  ASSERT_EQ(read.value("type", ""), "resolve") << read.dump().substr(0, 300);
  auto bytes = vedur::core::base64_decode(read.value("bytes", ""), vedur::core::Base64Padding::Canonical);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), staged.small_bytes);
}

}  // namespace

TEST(ControlSocket, MistypedFieldsAreRejectedAndTheSocketGoesOn) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {R"({"id":1,"op":"window","label":5})", R"("label" must be a text)"},
      {R"({"id":2,"op":"window","label":"main","action":["close"]})", R"("action" must be a text)"},
      {R"({"id":3,"op":7})", R"("op" must be a text)"},
      {R"({"id":4,"cmd":"frontend_log","body":12})", R"("body" must be base64 text)"},
      {R"({"id":5,"cmd":"frontend_log","body":"AAEC","headers":[1]})", R"("headers" must be an object)"},
      {R"({"id":6,"cmd":"frontend_log","body":"AAEC","headers":{"x":1}})", "header values must be texts"},
      {R"({"id":7,"cmd":["take_launch_url"]})", R"(expected "cmd" (a command) or "op" (a control action))"},
      // A line that does not parse is still answered under the id it starts with.
      {R"({"id":8,"cmd":"take_launch_url")", "expected one JSON object per line"},
  };
  for (auto& c : cases) expect_answer(client, c.line + "\n", "reject", c.error, c.line);
  // The same connection and a new one are still served.
  EXPECT_EQ(client.call("take_launch_url")["type"], "resolve");
  ControlClient second(home.control_socket());
  EXPECT_EQ(second.call("take_launch_url")["type"], "resolve");
  quit(client, vedur);
}

TEST(ControlSocket, DeepNestingIsRefusedAndShallowIdsAreEchoed) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 50,000 levels in the arguments and in the id: refused before anything walks them.
  for (std::string line : {R"({"cmd":"take_launch_url","args":)" + nested(50'000) + "}",
                           R"({"id":)" + nested(50'000) + R"(,"cmd":"take_launch_url"})"}) {
    json reply = client.send_text(line + "\n", nullptr);
    EXPECT_EQ(reply["type"], "error");
    EXPECT_EQ(reply.value("error", ""), "JSON nested deeper than 64 levels");
    ASSERT_TRUE(alive(vedur.pid()));
  }
  json reply = client.send_text(R"({"id":9,"cmd":"take_launch_url","args":)" + nested(50'000) + "}\n", 9);
  EXPECT_EQ(reply["type"], "reject") << "a refused line starting with its id is answered under it";
  EXPECT_EQ(reply.value("error", ""), "JSON nested deeper than 64 levels");
  // Any JSON value may be the id; it comes back as it was sent.
  for (json id : {json(7), json("seven"), json::parse(R"({"a":[1,{"b":null}]})"),
                  json::parse(nested(60))}) {
    json line = {{"id", id}, {"cmd", "take_launch_url"}};
    json reply = client.send_text(line.dump() + "\n", id);
    EXPECT_EQ(reply["type"], "resolve") << id.dump();
  }
  quit(client, vedur);
}

// Every line the program writes is one JSON object of valid UTF-8, whatever bytes a client's
// lines hold: a line whose id is not UTF-8 (refused as not JSON, as nested too deep, or as
// longer than a line may be) is answered with an error line that does not echo it, and a line
// with a valid id and bytes that are not UTF-8 elsewhere is refused under its id. The program is
// given a largest clip of 1 MiB, so a line may be 2.4 MiB.
TEST(ControlSocket, EveryLineItWritesIsUtf8WhateverBytesAClientSends) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_LARGEST_CLIP", "1048576"}});
  RawClient client(home.control_socket());
  ASSERT_TRUE(client.line()) << "no greeting";
  struct Row {
    const char* name;
    std::string line;
    json answer;  // its type and id ("type" alone: an error line)
  };
  const std::vector<Row> rows = {
      {"an id that is not UTF-8", "{\"id\":\"\xff\xfe\",\"cmd\":\"take_launch_url\"}", {{"type", "error"}}},
      {"an id of letters that are", "{\"id\":\"ok\xc3\xa9\",\"cmd\":\"take_launch_url\"}",
       {{"type", "resolve"}, {"id", "ok\xc3\xa9"}}},
      {"a label that is not UTF-8", "{\"id\":5,\"cmd\":\"set_clip_mic\",\"args\":{\"label\":\"\xc0\xaf\"}}",
       {{"type", "reject"}, {"id", 5}}},
      {"an id that is not UTF-8, nested too deep", "{\"id\":\"\xed\xa0\x80\",\"x\":" + std::string(70, '[') +
       std::string(70, ']') + "}", {{"type", "error"}}},
      {"an id that is not UTF-8, on a line too long", "{\"id\":\"a\x80\",\"x\":\"" + std::string(3u << 20, 'x') + "\"}",
       {{"type", "error"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    client.send_all(row.line + "\n");
    // The answer, after any events (each of them valid too).
    for (;;) {
      const std::optional<std::string> line = client.line();
      ASSERT_TRUE(line) << "no answer";
      const json got = json::parse(*line, nullptr, false);  // takes only valid UTF-8
      ASSERT_FALSE(got.is_discarded()) << line->substr(0, 300);
      if (got.value("type", "") == "event") continue;
      EXPECT_EQ(got.value("type", ""), row.answer["type"]) << *line;
      EXPECT_EQ(got.value("id", json()), row.answer.value("id", json())) << *line;
      break;
    }
  }
}

// An id comes back as its client wrote it, also where its parsed value would be written another
// way: a client matches its answers by the text it sent.
TEST(ControlSocket, AnIdComesBackAsItsClientWroteIt) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  RawClient client(home.control_socket());
  ASSERT_TRUE(client.line()) << "no greeting";
  for (const std::string id : {"123456789012345678901234567890", "-0", "1e2", "1.50", "[1.0, -0]"}) {
    SCOPED_TRACE(id);
    client.send_all("{\"id\":" + id + ",\"op\":\"input\"}\n");
    std::optional<std::string> line;
    do {
      line = client.line();
      ASSERT_TRUE(line) << "no answer";
    } while (line->starts_with("{\"type\":\"event\""));
    EXPECT_EQ(*line, "{\"type\":\"resolve\",\"id\":" + id + ",\"value\":null}");
  }
  ControlClient quitter(home.control_socket());
  quit(quitter, vedur);
}

TEST(ControlSocket, ClientsThatNeverReadHoldLittleMemoryAndReturnIt) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient driver(home.control_socket());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawClient>(home.control_socket()));
  EXPECT_EQ(driver.call("take_launch_url")["type"], "resolve");
  size_t base = resident(vedur.pid());
  ASSERT_GT(base, 0u);

  // Every log record goes to every connection as an event: about 20 MB each.
  std::string message(48 * 1024, 'm');
  for (int i = 0; i < 400; ++i) {
    json reply = driver.call("frontend_log", {{"level", "info"}, {"message", message}});
    ASSERT_EQ(reply["type"], "resolve");
    if (i % 50 == 0) (void)driver.events_so_far("log://log");  // the driver keeps reading
  }
  size_t loaded = resident(vedur.pid());
  EXPECT_LT(loaded, base + (64u << 20)) << "8 clients that never read hold " << (loaded - base) / 1024
                                         << " KiB";

  idle.clear();
  // Once the program has seen the clients go, what was held for them is given back.
  size_t after = 0;
  EXPECT_TRUE(vedur::test::eventually([&] { return (after = resident(vedur.pid())) < base + (32u << 20); }))
      << "after the clients left " << (after - base) / 1024 << " KiB stay";
  EXPECT_EQ(driver.call("take_launch_url")["type"], "resolve");
  quit(driver, vedur);
}

// One client asks for clips that take the whole clip memory and never reads the answers: it
// holds that memory only until the idle limit (30 s without taking anything) drops it, so
// another client's small read waiting meanwhile is answered, not refused once its minute of
// waiting is up. The program is given a small largest clip: one answer takes all the memory.
TEST(ControlSocket, AClientThatDoesNotReadItsClipsHoldsTheirMemoryOnlyUntilTheIdleLimit) {
  constexpr size_t kLargest = 2u << 20;
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_LARGEST_CLIP", std::to_string(kLargest)}});
  ControlClient good(home.control_socket());
  const StagedClips staged = stage_clips(good, kLargest);
  ASSERT_FALSE(staged.large.empty());
  const fs::path& large = staged.large;

  RawClient quiet(home.control_socket());
  ASSERT_TRUE(quiet.line());  // hello
  for (int id = 1; id <= 4; ++id) {
    quiet.send_all(json{{"id", id}, {"cmd", "read_local_clip"}, {"args", {{"path", large.string()}}}}.dump() + "\n");
  }
  // Its first answer is on its way (and holds all the clip memory while it is not read). Log
  // events may come before it: they are taken, a byte at a time, and nothing of the answer.
  constexpr std::string_view kEvent = R"({"type":"event")";
  for (bool answer = false; !answer;) {
    while (quiet.buffer.size() < kEvent.size()) {
      pollfd p{quiet.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, int(std::chrono::milliseconds(vedur::test::kPatience).count())), 1);
      char byte = 0;
      ASSERT_EQ(::recv(quiet.fd, &byte, 1, 0), 1);
      quiet.buffer.push_back(byte);
    }
    answer = !quiet.buffer.starts_with(kEvent);
    while (!answer && quiet.buffer.back() != '\n') {
      char byte = 0;
      ASSERT_EQ(::recv(quiet.fd, &byte, 1, 0), 1);
      quiet.buffer.push_back(byte);
    }
    if (!answer) quiet.buffer.clear();
  }

  ASSERT_NO_FATAL_FAILURE(expect_small_read(good, staged));
  // The quiet client was dropped: what its socket still holds, then the end.
  bool ended = false;
  char buf[65536];
  for (;;) {
    pollfd q{quiet.fd, POLLIN, 0};
    if (::poll(&q, 1, int(std::chrono::milliseconds(vedur::test::kPatience).count())) != 1) break;
    ssize_t n = ::recv(quiet.fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ended = true;
      break;
    }
  }
  EXPECT_TRUE(ended) << "the client that did not read is disconnected";
  const std::string log = slurp(home.log_file());
  EXPECT_NE(log.find(" dropped by the idle limit: it took nothing of its answers for 30s; "), std::string::npos)
      << "the drop is logged";
  quit(good, vedur);
}

// A script may send its calls and go at once, without reading anything: every line it sent is
// handled, however many (the program reads no more of a connection while it owes it 1024
// answers, and goes on as it answers them), though their answers go nowhere.
TEST(ControlSocket, AScriptThatSendsThousandsOfCallsAndGoesHasEveryOneHandled) {
  constexpr int kLines = 2000;
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  {
    RawClient script(home.control_socket());
    std::string lines;
    for (int id = 1; id <= kLines; ++id) {
      lines += json{{"id", id},
                    {"cmd", "frontend_log"},
                    {"args", {{"level", "info"}, {"message", fmt::format("script line {}.", id)}}}}
                   .dump() +
               "\n";
    }
    script.send_all(lines);
  }  // and goes
  std::set<int> handled;
  const bool all = vedur.eventually([&] {
    handled.clear();
    const std::string log = slurp(home.log_file());
    const std::string mark = "[Frontend] script line ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      handled.insert(std::atoi(log.c_str() + at + mark.size()));
    }
    return handled.size() == static_cast<size_t>(kLines);
  });
  EXPECT_TRUE(all) << handled.size() << " of the " << kLines << " lines were handled";
  ControlClient control(home.control_socket());
  quit(control, vedur);
}

TEST(ControlSocket, ConnectionsAreBoundedWithAClearError) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient first(home.control_socket());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 1; i < 32; ++i) {
    clients.push_back(std::make_unique<RawClient>(home.control_socket()));
    auto hello = clients.back()->line();
    ASSERT_TRUE(hello);
    ASSERT_EQ(json::parse(*hello)["type"], "hello") << "connection " << i;
  }
  RawClient over(home.control_socket());
  auto refused = over.line();
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::parse(*refused),
            json::parse(R"({"type":"error","error":"too many control connections (at most 32); closing this one"})"));
  EXPECT_FALSE(over.line()) << "and the connection is closed";

  clients.pop_back();  // room for one more once the server has seen it go
  EXPECT_TRUE(vedur::test::eventually([&] {
    RawClient again(home.control_socket());
    auto line = again.line();
    return line && json::parse(*line)["type"] == "hello";
  }));
  quit(first, vedur);
}

TEST(ControlSocket, AHalfClosedClientGetsEveryAnswer) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless", "vedur://invite/9"});
  RawClient client(home.control_socket());
  ASSERT_TRUE(client.line());  // hello
  client.send_all(R"({"id":1,"cmd":"take_launch_url"})" "\n"
                  R"({"id":2,"cmd":"list_capture_targets"})" "\n"
                  R"({"id":3,"op":"inspect"})" "\n"
                  R"({"id":4,"cmd":"nope"})");  // the last line needs no line feed
  ASSERT_EQ(::shutdown(client.fd, SHUT_WR), 0);
  std::set<int> answered;
  while (auto line = client.line()) {
    json msg = json::parse(*line);
    if (msg["type"] == "event") continue;
    EXPECT_TRUE(msg["type"] == "resolve" || msg["type"] == "reject") << *line;
    answered.insert(msg["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4})) << "and then the connection is closed";
  ControlClient other(home.control_socket());
  quit(other, vedur);
}

// Sends a line of `head`, `count` times `fill` and `tail` without ever holding it whole, and
// answers the reply to `id` (events that come meanwhile are passed over); an empty object when
// the connection ends first or nothing comes within the patience.
json send_large_line(RawClient& c, const std::string& head, char fill, size_t count,
                     const std::string& tail, int id) {
  c.send_all(head);
  const std::string chunk(1u << 20, fill);
  for (size_t left = count; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    c.send_all(chunk.substr(0, n));
    left -= n;
  }
  c.send_all(tail);
  while (auto line = c.line()) {
    json msg = json::parse(*line, nullptr, false);
    if (msg.is_object() && msg.value("type", "") != "event" && msg.value("id", json()) == json(id)) return msg;
  }
  return json::object();
}

// The limits are given to the program (VEDUR_LARGEST_CLIP): a raw body of at most 1 MiB, and a
// line of its base64 text and 1 MiB more, so each case moves a few megabytes. The same code
// holds the real limits (1536 MiB and a line of 2049 MiB), which docs/control-socket.md states.
TEST(ControlSocket, OverLimitLinesAndBodiesAreAnsweredAndTheConnectionStays) {
  constexpr size_t kMaxBody = size_t{1} << 20, kMaxLine = (kMaxBody + 2) / 3 * 4 + (size_t{1} << 20);
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_LARGEST_CLIP", std::to_string(kMaxBody)}});
  ControlClient control(home.control_socket());
  RawClient client(home.control_socket());
  ASSERT_TRUE(client.line());  // hello
  // A body of `raw` zero bytes in base64: "AAAA" per three bytes, its padding in the tail.
  struct Case {
    std::string name;
    std::string head;
    size_t count;
    std::string tail;
    std::string error;
  };
  auto body_case = [](std::string name, int id, size_t raw, std::string error) {
    const size_t text = (raw + 2) / 3 * 4;
    const std::string padding = raw % 3 == 1 ? "==" : raw % 3 == 2 ? "=" : "";
    return Case{std::move(name), fmt::format(R"({{"id":{},"cmd":"frontend_log","body":")", id),
                text - padding.size(), padding + "\"}\n", std::move(error)};
  };
  const std::string bound = "invalid args `level` for command `frontend_log`: command frontend_log expected a value "
                            "for key level but the IPC call used a bytes payload";
  const Case cases[] = {
      body_case("a body just within the limit is decoded and bound", 1, kMaxBody, bound),
      body_case("a body one byte over the limit", 2, kMaxBody + 1,
                fmt::format(R"("body" is larger than {} bytes)", kMaxBody)),
      body_case("a body over the limit", 3, kMaxBody + 3, fmt::format(R"("body" is larger than {} bytes)", kMaxBody)),
      // The line's head and tail take 50 bytes: the longest line passes, one byte more is refused.
      {"a line just within the limit", R"({"id":4,"cmd":"take_launch_url","args":{"pad":")", kMaxLine - 50,
       "\"}}\n", ""},
      {"a line one byte over the limit", R"({"id":5,"cmd":"take_launch_url","args":{"pad":")", kMaxLine - 49,
       "\"}}\n", fmt::format("line longer than {} bytes", kMaxLine)},
  };
  int id = 5;
  for (const auto& c : cases) {
    const int case_id = std::stoi(c.head.substr(6));
    json reply = send_large_line(client, c.head, c.head.find("body") != std::string::npos ? 'A' : 'x', c.count,
                                 c.tail, case_id);
    EXPECT_EQ(reply.value("type", ""), c.error.empty() ? "resolve" : "reject") << c.name << ": " << reply.dump();
    EXPECT_EQ(reply.value("error", ""), c.error) << c.name;
    ASSERT_TRUE(alive(vedur.pid())) << c.name;
    // The line goes right after, on the same connection.
    ++id;
    json next = send_large_line(client, fmt::format(R"({{"id":{},"cmd":"take_launch_url"}})", id), ' ', 0, "\n", id);
    EXPECT_EQ(next.value("type", ""), "resolve") << "after " << c.name;
  }
  quit(control, vedur);
}

TEST(ControlSocket, LargeBodiesBindAlikeWithOrWithoutEscapes) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const std::string bytes_payload =
      "invalid args `level` for command `frontend_log`: command frontend_log expected a value "
      "for key level but the IPC call used a bytes payload";
  std::string a(8192, 'A');
  struct Case {
    std::string line;
    std::string type;
    std::string error;
  } cases[] = {
      {R"({"id":1,"cmd":"frontend_log","body":")" + a + R"(AAEC/w=="})", "reject", bytes_payload},
      {R"({"id":2,"cmd":"frontend_log","body":")" + a + R"(AAEC\/w=="})", "reject", bytes_payload},
      {R"({"id":3, "body" : ")" + a + R"(AAEC/w==", "cmd":"frontend_log"})", "reject", bytes_payload},
      {R"({"id":4,"cmd":"frontend_log","body":")" + a + R"(AAEC/w="})", "reject",
       R"("body": Invalid padding)"},
      // A "body" below the top level is an argument like any other.
      {R"({"id":5,"cmd":"frontend_log","args":{"level":"info","message":"m","body":")" + a +
           R"("}})",
       "resolve", ""},
      {R"({"id":6,"cmd":"frontend_log","body":")" + a + R"(", "body":"AAEC"})", "reject", bytes_payload},
  };
  for (auto& c : cases) {
    expect_answer(client, c.line + "\n", c.type, c.error, c.line.substr(0, c.line.find(',')));
  }
  quit(client, vedur);
}

namespace {

using namespace std::chrono_literals;

// The program's log lines that tell of a connection it dropped, for a failure's text.
std::string logged_drops(const VedurHome& home) {
  std::string out;
  std::istringstream log(slurp(home.log_file()));
  for (std::string line; std::getline(log, line);) {
    if (line.find("[ControlSocket] connection ") != std::string::npos) out += line + "\n";
  }
  return out;
}

// Takes at most `n` bytes of what has come for `c` (waiting for some), into its buffer; false
// once the program has closed the connection.
bool take_some(RawClient& c, size_t n) {
  pollfd p{c.fd, POLLIN, 0};
  if (::poll(&p, 1, int(std::chrono::milliseconds(vedur::test::kPatience).count())) != 1) return false;
  std::string chunk(n, '\0');
  const ssize_t got = ::recv(c.fd, chunk.data(), n, 0);
  if (got <= 0) return false;
  c.buffer.append(chunk, 0, static_cast<size_t>(got));
  return true;
}

}  // namespace

// A client taking its answers a little at a time stays however long they last and whatever
// their size: what counts is what it takes, not what the program has written into its socket
// (which asks for more only once most of the few hundred KiB it holds was read), and the
// socket's own count of what it holds is kernel memory, several times the bytes of small
// answers. The idle limit is lowered to 5 s (VEDUR_CONTROL_IDLE). One client asks for 300 lists
// of capture targets (about 900 bytes each) and takes 16 KiB every 2.5 s (its socket's count goes
// below the bytes written only after four such takes); another asks for one answer larger than
// its socket holds and takes 4 KiB every quarter second (at that pace the socket asks for more
// only after about 10 s). After 10 s both take the rest: every answer came once, and the
// connections answer again.
TEST(ControlSocket, ClientsTakingTheirAnswersSlowlyStayWhateverTheirSize) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_CONTROL_IDLE", "5000"}});
  RawClient lists(home.control_socket()), large(home.control_socket());
  ASSERT_TRUE(lists.line());  // hello
  ASSERT_TRUE(large.line());
  // The simulated desktop's media sessions, filled up to 32 with texts of the largest size:
  // their list is an answer of more than 360 KiB.
  size_t added = 0;
  {
    ControlClient setup(home.control_socket());
    for (int i = 0; i < 32; ++i) {
      const std::string text(4096, static_cast<char>('a' + i % 26));
      const json outcome =
          setup.op("media", {{"action", "add"}, {"appId", text}, {"status", "playing"}, {"title", text}, {"artist", text}});
      added += outcome.value("type", "") == "resolve";
    }
  }
  ASSERT_GE(added, 30u);
  large.send_all(json{{"id", 1}, {"op", "media"}, {"action", "list"}}.dump() + "\n");
  constexpr int kLists = 300;
  std::string calls;
  for (int id = 1; id <= kLists; ++id) calls += json{{"id", id}, {"cmd", "list_capture_targets"}}.dump() + "\n";
  lists.send_all(calls);
  // Each takes at its own pace from now, whenever its answers come, and then the rest at once.
  int lists_takes = 0;
  std::map<int, json> answers;
  vedur::test::JoinedThread lists_taker(
      [&] {
        for (; lists_takes < 4; ++lists_takes) {
          std::this_thread::sleep_for(2500ms);
          if (!take_some(lists, 16u << 10)) return;
        }
        while (answers.size() < kLists) {
          auto line = lists.line();
          if (!line) return;
          json msg = json::parse(*line, nullptr, false);
          if (!msg.is_object() || msg.value("type", "") == "event") continue;
          EXPECT_TRUE(answers.emplace(msg.value("id", 0), msg).second) << "answered twice: " << *line;
          EXPECT_EQ(msg.value("type", ""), "resolve") << *line;
        }
      },
      [&] { ::shutdown(lists.fd, SHUT_RDWR); });
  for (int quarter = 1; quarter <= 40; ++quarter) {
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(take_some(large, 4u << 10))
        << "dropped after " << quarter << " takes: " << vedur.state_report() << logged_drops(home);
  }
  std::optional<json> answer;
  while (auto line = large.line()) {
    json msg = json::parse(*line, nullptr, false);
    if (msg.is_object() && msg.value("id", json()) == json(1)) {
      answer = std::move(msg);
      break;
    }
  }
  ASSERT_TRUE(answer) << "the connection ended before the answer: " << vedur.state_report() << logged_drops(home);
  ASSERT_TRUE(answer->contains("value")) << answer->dump().substr(0, 200);
  const json& sessions = (*answer)["value"]["sessions"];
  ASSERT_TRUE(sessions.is_array());
  size_t largest = 0;
  for (const auto& session : sessions) largest += session.value("title", "").size() == 4096;
  EXPECT_EQ(largest, added) << "the sessions' list was answered whole";
  lists_taker.join();
  ASSERT_EQ(lists_takes, 4) << "dropped: " << vedur.state_report() << logged_drops(home);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kLists))
      << "the connection ended after " << answers.size() << " answers: " << vedur.state_report() << logged_drops(home);
  EXPECT_EQ(answers.begin()->first, 1);
  EXPECT_EQ(answers.rbegin()->first, kLists);
  // The connections answer again.
  for (RawClient* c : {&lists, &large}) {
    c->send_all(R"({"id":1000,"cmd":"take_launch_url"})" "\n");
    std::optional<std::string> next;
    while ((next = c->line()) && json::parse(*next, nullptr, false).value("id", json()) != json(1000)) {
    }
    EXPECT_TRUE(next) << "the connection stays";
  }
  EXPECT_EQ(slurp(home.log_file()).find("[ControlSocket] connection"), std::string::npos)
      << "no connection was dropped";
  ControlClient control(home.control_socket());
  quit(control, vedur);
}

namespace {

// What a clip of `bytes` takes of the clip memory on its way to the page: its bytes and their
// base64 text.
constexpr size_t clip_share_bytes(size_t bytes) { return bytes + (bytes + 2) / 3 * 4; }

// A clip read request line.
std::string clip_read_line(int id, const fs::path& clip) {
  return json{{"id", id}, {"cmd", "read_local_clip"}, {"args", {{"path", clip.string()}}}}.dump() + "\n";
}

}  // namespace

// An answer that holds clip memory must be taken at a minimum pace (1 MiB/s over each window of
// the time its client is the slow side, its socket full; the window is lowered to 2 s here,
// VEDUR_CONTROL_IDLE), and only then. The program is made to write slowly (each round of its
// control socket's thread waits half a second first, VEDUR_FAULTS: it writes a client a socket's
// worth or two, a few hundred KiB, each half second). A client trickling a clip (16 KiB every
// quarter second, never idle) whose answer takes all the clip memory is dropped, with a line in
// the log naming the pace and its window, and the memory is given back; a dozen clients reading
// at full speed, whose reads waited for that memory, then all get their whole clips, though each
// at far less than 1 MiB/s: they take everything they are given, so the program is the slow side.
TEST(ControlSocket, ATricklingClientIsDroppedAndFullSpeedReadersOfASlowProgramGetTheirWholeClips) {
  constexpr size_t kSmall = 1u << 20;  // each reader's clip
  constexpr int kReaders = 12;
  // The clip memory holds the readers' clips all at once, but not one of them beside the
  // trickler's.
  constexpr size_t kLargest = 32u << 20;
  constexpr size_t kLarge = 13u << 20;
  static_assert(kReaders * clip_share_bytes(kSmall) <= kLargest);
  static_assert(clip_share_bytes(kLarge) + clip_share_bytes(kSmall) > kLargest);
  VedurHome home;
  VedurProcess vedur(home, {"--headless"},
                     {{"VEDUR_LARGEST_CLIP", std::to_string(kLargest)},
                      {"VEDUR_CONTROL_IDLE", "2000"},
                      {"VEDUR_FAULTS", R"([{"call": "ControlServer::poll", "kind": "delay", "delayMs": 500}])"}});
  ControlClient good(home.control_socket());
  const json dir = good.call("get_clips_dir");
  ASSERT_TRUE(dir.contains("value") && dir["value"].is_string()) << dir.dump();
  const fs::path clips = fs::path(dir["value"].get<std::string>()) / "Desktop";
  fs::create_directories(clips);
  const fs::path large = clips / "clip-1700000000000.mp4";
  const fs::path small = clips / "clip-1700000000001.mp4";
  std::string small_bytes(kSmall, '\0');
  for (size_t i = 0; i < small_bytes.size(); ++i) small_bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(large, std::ios::binary) << std::string(kLarge, 'L');
  std::ofstream(small, std::ios::binary) << small_bytes;

  RawClient trickler(home.control_socket());
  ASSERT_TRUE(trickler.line());  // hello
  trickler.send_all(clip_read_line(1, large));
  std::atomic<bool> started{false}, ended{false}, leave{false}, hurry{false};
  std::atomic<size_t> taken{0};
  vedur::test::JoinedThread trickle(
      [&] {
        while (!leave) {
          if (!take_some(trickler, hurry ? 64u << 10 : 16u << 10)) break;
          taken = trickler.buffer.size();
          if (trickler.buffer.find(R"("id":1,)") != std::string::npos) started = true;
          if (!hurry) std::this_thread::sleep_for(250ms);
        }
        ended = true;
      },
      [&] {
        leave = true;
        ::shutdown(trickler.fd, SHUT_RDWR);
      });
  // Its answer is on its way (and holds all the clip memory while it is not taken whole).
  ASSERT_TRUE(vedur.eventually([&] { return started.load() || ended.load(); }));
  ASSERT_TRUE(started) << "the trickling client was dropped before its answer came";

  // The readers ask for their clips meanwhile, and read everything that comes at once.
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(std::make_unique<RawClient>(home.control_socket()));
  std::vector<std::optional<json>> answers(kReaders);
  std::vector<std::unique_ptr<vedur::test::JoinedThread>> reading;
  for (int i = 0; i < kReaders; ++i) {
    RawClient& reader = *readers[i];
    ASSERT_TRUE(reader.line());  // hello
    reader.send_all(clip_read_line(1, small));
    reading.push_back(std::make_unique<vedur::test::JoinedThread>(
        [&reader, &answer = answers[i]] {
          while (auto line = reader.line()) {
            json msg = json::parse(*line, nullptr, false);
            if (msg.is_object() && msg.value("type", "") != "event" && msg.value("id", json()) == json(1)) {
              answer = std::move(msg);
              return;
            }
          }
        },
        [&reader] { ::shutdown(reader.fd, SHUT_RDWR); }));
  }
  for (auto& r : reading) r->join();
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE(fmt::format("reader {}", i));
    ASSERT_TRUE(answers[i]) << "the reader was dropped before its answer came: " << vedur.state_report()
                            << logged_drops(home);
    ASSERT_EQ(answers[i]->value("type", ""), "resolve") << answers[i]->dump().substr(0, 300);
    auto bytes = vedur::core::base64_decode(answers[i]->value("bytes", ""), vedur::core::Base64Padding::Canonical);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == small_bytes) << "the whole clip, as it is";
  }
  // What the trickler's socket still holds, then the end.
  hurry = true;
  EXPECT_TRUE(vedur.eventually([&] { return ended.load(); })) << "the trickling client is disconnected";
  trickle.join();
  EXPECT_LT(taken.load(), vedur::core::base64_length(kLarge)) << "before it had taken its answer";
  // The program's account: one connection dropped, by the pace over the window set.
  const std::string drops = logged_drops(home);
  EXPECT_EQ(std::count(drops.begin(), drops.end(), '\n'), 1) << drops;
  EXPECT_NE(drops.find(" dropped by the minimum pace: in 2s with its socket full "), std::string::npos)
      << drops;
  quit(good, vedur);
}
