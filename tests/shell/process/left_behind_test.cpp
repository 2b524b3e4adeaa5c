// What a client of the real program leaves behind once it is done: the memory its work took is
// given back, as the program's allocator counts it (the "memory" op), not only as the system
// sees the process.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// Bytes the program's allocator has handed out and not taken back.
uint64_t bytes_in_use(ControlClient& client) { return value(client.op("memory"))["inUse"].get<uint64_t>(); }

// Sends every call and waits for all their answers; answers how many were refused. Like a page,
// the client takes its answers while it sends: at most 64 calls are unanswered at a time (a
// client that takes nothing of its answers for the server's idle limit loses its connection).
size_t call_all(ControlClient& client, const std::string& cmd, const std::vector<json>& args, std::string* refusal) {
  constexpr size_t kInFlight = 64;
  size_t sent = 0, answered = 0, refused = 0;
  while (answered < args.size()) {
    while (sent < args.size() && sent - answered < kInFlight) client.send(cmd, args[sent++]);
    auto line = client.next_line(vedur::test::kPatience);
    if (!line) {
      ADD_FAILURE() << "calls unanswered: " << sent - answered << " (of " << sent << " sent)";
      break;
    }
    const std::string type = line->value("type", "");
    if (type != "resolve" && type != "reject") continue;
    ++answered;
    if (type == "reject") {
      ++refused;
      if (refusal) *refusal = (*line)["error"].get<std::string>();
    }
  }
  return refused;
}

// Waits until `pred` holds, and stops at once when the program ends. Each look asks the program
// for work (the "memory" op's count takes every lock of its allocator in turn), so the looks
// are 20 ms apart rather than holding up the work they wait for.
bool until(VedurProcess& vedur, const std::function<bool()>& pred) {
  return vedur.eventually([&] {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  });
}

// Checks that each of the "memory" op's counts named in `margins` is at most its margin above
// what `base` had.
void expect_back_near(const json& base, const json& after, std::initializer_list<std::pair<const char*, uint64_t>> margins) {
  for (const auto& [key, margin] : margins) {
    EXPECT_LE(after[key].get<uint64_t>(), base[key].get<uint64_t>() + margin)
        << key << ": " << base.dump() << " -> " << after.dump();
  }
}

}  // namespace

TEST(VedurProcessLeftBehind, AClosedConnectionsListenersAreFreedAndEachConnectionHoldsBoundedlyMany) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient watcher(home.control_socket());
  {
    // Warm-up: one connection that listens once and goes.
    ControlClient warm(home.control_socket());
    EXPECT_EQ(value(warm.call("plugin:event|listen", {{"event", "warm"}, {"handler", 1}})), 1);
  }
  const uint64_t before = bytes_in_use(watcher);

  constexpr int kConnections = 8;
  constexpr int kListensEach = 1100;  // past the 1024 one connection may hold
  const std::string padding(1000, 'x');
  {
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.push_back(std::make_unique<ControlClient>(home.control_socket()));
      std::vector<json> listens;
      for (int i = 0; i < kListensEach; ++i) {
        listens.push_back({{"event", "c" + std::to_string(c) + "-e" + std::to_string(i) + "-" + padding}, {"handler", i}});
      }
      std::string refusal;
      EXPECT_EQ(call_all(*clients.back(), "plugin:event|listen", listens, &refusal), size_t{kListensEach - 1024}) << c;
      EXPECT_EQ(refusal, "this page listens to 1024 events already (at most 1024)");
    }
    // About 8 MiB of event names are held while the connections are open.
    EXPECT_GE(bytes_in_use(watcher), before + (6u << 20));
  }
  // Closed: every listener they held is let go.
  uint64_t after = 0;
  EXPECT_TRUE(until(vedur, [&] {
    after = bytes_in_use(watcher);
    return after <= before + (1u << 20);
  })) << "in use before " << before << ", after " << after;
  EXPECT_EQ(value(watcher.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

// Instant replay started and stopped again and again, each time with its encoder and buffers
// filled: what each session freed goes back, in use and kept by the allocator alike.
TEST(VedurProcessLeftBehind, RepeatedReplayStartsAndStopsReturnToTheirStartingMemory) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const json replay = {{"width", 1920}, {"height", 1080}, {"fps", 60}, {"bitrateKbps", 8000},
                       {"codec", "h264"}, {"gameOnly", false}, {"windowSeconds", 30}};
  json base;
  // One session running until it holds its buffers (at least 64 MiB more than without it).
  auto run_one_session = [&] {
    const uint64_t idle = value(client.op("memory"))["inUse"].get<uint64_t>();
    ASSERT_EQ(client.call("start_instant_replay", replay)["type"], "resolve");
    json now;
    EXPECT_TRUE(until(vedur, [&] {
      now = value(client.op("memory"));
      return now["inUse"].get<uint64_t>() >= idle + (64u << 20);
    })) << now.dump();
    EXPECT_EQ(value(client.call("stop_instant_replay_sync")), nullptr);
  };
  run_one_session();  // warm-up: code and lasting state the first session sets up
  base = value(client.op("memory"));
  // What one session may leave behind, added up over the rounds: a session that leaves more
  // passes the bound within the rounds. (The program's own drift is a tenth of it or less: a
  // session leaves about 10 KiB in use and 250 KiB held or resident.)
  constexpr uint64_t kRounds = 4;
  for (uint64_t i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    run_one_session();
  }
  expect_back_near(base, value(client.op("memory")),
                   {{"inUse", kRounds * (340u << 10)}, {"freeHeld", kRounds * (5u << 20)}, {"resident", kRounds * (8u << 20)}});
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

// 500 toasts at once, each with a 100 KiB picture under a sender key of its own: once they are
// shown the program holds what it held before (give or take), and the temporary folder keeps
// only the newest avatar files.
TEST(VedurProcessLeftBehind, ABurstOfToastsWithPicturesLeavesBoundedFilesAndGivesItsMemoryBack) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const std::string picture = "data:image/png;base64," + std::string(100 * 1024 / 3 * 4, 'A');
  auto toast = [&](int i) {
    return json{{"title", "toast " + std::to_string(i)}, {"body", std::string(1000, 'b')},
                {"iconData", picture}, {"iconKey", "sender " + std::to_string(i)},
                {"tag", "t" + std::to_string(i)}, {"suppressPopup", false}, {"count", 1}};
  };
  // Once the desktop has shown `n` toasts in all.
  auto shown = [&](uint64_t n) {
    return until(vedur, [&] { return value(client.op("toast", {{"action", "list"}}))["popups"].get<uint64_t>() >= n; });
  };
  EXPECT_EQ(value(client.call("show_notification", toast(-1))), nullptr);  // warm-up
  ASSERT_TRUE(shown(1));
  const json base = value(client.op("memory"));

  std::vector<json> burst;
  for (int i = 0; i < 500; ++i) burst.push_back(toast(i));
  EXPECT_EQ(call_all(client, "show_notification", burst, nullptr), 0u);
  // Every toast is shown, or (on a machine so busy that more waited for the desktop than may
  // wait) dropped with an error line.
  auto dropped = [&] {
    const std::string log = slurp(home.log_file());
    size_t n = 0;
    for (size_t at = log.find("wait to be shown already"); at != std::string::npos;
         at = log.find("wait to be shown already", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(until(vedur, [&] {
    return value(client.op("toast", {{"action", "list"}}))["popups"].get<uint64_t>() + dropped() >= 501;
  }));
  expect_back_near(base, value(client.op("memory")), {{"inUse", 2u << 20}, {"resident", 32u << 20}});
  size_t avatars = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.runtime() / "vedur-temp")) {
    if (e.path().filename().string().rfind("vedur_avatar_", 0) == 0) ++avatars;
  }
  EXPECT_EQ(avatars, 32u);
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

// What the control actions keep in the simulated desktop, which outlives the clients that sent
// it, is bounded: a text past its bound is refused with an error naming the bound, and so are the
// notification setting of one application more and the media add past the most sessions;
// nothing refused is kept.
TEST(VedurProcessLeftBehind, WhatTheControlActionsKeepIsBoundedAndAChangePastABoundIsRefusedNamingIt) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient client(home.control_socket());
  const size_t sessions = value(client.op("media", {{"action", "list"}}))["sessions"].size();
  struct Row {
    const char* op;
    json fields;
    const char* error;
  } refused[] = {
      {"media", {{"action", "add"}, {"title", std::string(4097, 't')}}, "media session \"title\" is longer than 4096 bytes"},
      {"media", {{"action", "add"}, {"appId", std::string(4097, 'a')}}, "media session \"appId\" is longer than 4096 bytes"},
      {"media", {{"action", "set"}, {"session", 1}, {"artist", std::string(4097, 'r')}},
       "media session \"artist\" is longer than 4096 bytes"},
      {"page", {{"url", "https://example.com/" + std::string(8173, 'u')}}, "\"url\" is longer than 8192 bytes"},
      {"page", {{"label", std::string(1025, 'l')}}, "\"label\" is longer than 1024 bytes"},
      {"toast", {{"action", "setting"}, {"appId", std::string(1025, 'a')}, {"value", 1}},
       "\"appId\" is longer than 1024 bytes"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.error);
    const json reply = client.op(row.op, row.fields);
    EXPECT_EQ(reply["type"], "reject");
    EXPECT_EQ(reply["error"], row.error);
  }
  {
    ControlClient page(home.control_socket());
    const json kept = value(page.op("page", {{"url", "https://example.com/" + std::string(8172, 'u')}}));
    EXPECT_EQ(kept["url"].get<std::string>().size(), 8192u) << "a URL at the bound is kept";
  }
  const json list = value(client.op("media", {{"action", "list"}}))["sessions"];
  ASSERT_EQ(list.size(), sessions) << "nothing refused was added";
  for (const auto& s : list) EXPECT_LE(s["artist"].get<std::string>().size(), 4096u);

  // Adds up to the most sessions there may be, from clients that go; then one more is refused.
  for (size_t n = sessions; n < 32; ++n) {
    ControlClient passing(home.control_socket());
    EXPECT_EQ(passing.op("media", {{"action", "add"}, {"title", std::string(4096, 't')}})["type"], "resolve");
  }
  // The desktop's notification settings: for 64 applications, then no other; those it holds
  // may still change.
  for (int app = 0; app < 64; ++app) {
    ASSERT_EQ(client.op("toast", {{"action", "setting"}, {"appId", "app " + std::to_string(app)}, {"value", 1}})["type"],
              "resolve")
        << app;
  }
  EXPECT_EQ(client.op("toast", {{"action", "setting"}, {"appId", "app 64"}, {"value", 1}})["error"],
            "64 applications have a notification setting already (at most 64)");
  EXPECT_EQ(client.op("toast", {{"action", "setting"}, {"appId", "app 0"}, {"value", 0}})["type"], "resolve");

  const json more = client.op("media", {{"action", "add"}, {"title", "one more"}});
  EXPECT_EQ(more["error"], "there are 32 media sessions already (at most 32); remove one first") << more.dump().substr(0, 300);
  EXPECT_EQ(value(client.op("media", {{"action", "list"}}))["sessions"].size(), 32u);
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

// Clients that each add a media session with a long title and go leave no more than 128 MiB in
// use once they have all gone, however long the titles were.
TEST(VedurProcessLeftBehind, MediaAddsOfClientsThatHaveGoneLeaveBoundedMemory) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient watcher(home.control_socket());
  const size_t sessions = value(watcher.op("media", {{"action", "list"}}))["sessions"].size();
  constexpr uint64_t kBound = uint64_t{128} << 20;
  // Kept whole (two bytes a character), three such titles would take a quarter more than the bound.
  const std::string title(27u << 20, 't');
  for (int c = 0; c < 3; ++c) {
    ControlClient client(home.control_socket());
    // Answered (and so handled) before the client goes.
    EXPECT_NE(client.op("media", {{"action", "add"}, {"appId", "Player.exe"}, {"title", title}})["type"], "none");
  }
  // None of them was kept (a fault found at once, rather than by a wait for the memory).
  ASSERT_EQ(value(watcher.op("media", {{"action", "list"}}))["sessions"].size(), sessions);
  uint64_t in_use = 0;
  EXPECT_TRUE(until(vedur, [&] {
    in_use = bytes_in_use(watcher);
    return in_use <= kBound;
  })) << "in use once the clients have gone: " << in_use;
  EXPECT_EQ(value(watcher.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}
