// Now-playing in the real program: the built-in desktop's media sessions answer
// get_current_activity, and the watcher announces changes made over the control socket. A
// manager that is unavailable at the first start lets a later start try again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/process/vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

TEST(VedurNowPlaying, AnswersTheKnownPlayerAndAnnouncesChanges) {
  VedurHome home;
  // The first manager request fails: the first watcher start logs it and a second one works.
  VedurProcess proc(home, {"--headless"},
                    {{"VEDUR_MEDIA_BACKEND", "sim"},
                     {"VEDUR_FAULTS", R"([{"call":"MediaSessionManager::RequestAsync","nth":1,"message":"not yet"}])"}});
  ControlClient client(home.control_socket());

  EXPECT_EQ(value(client.call("start_activity_watcher")), nullptr);
  (void)vedur::test::eventually(
      [&] { return slurp(home.log_file()).find("session manager unavailable") != std::string::npos; });
  EXPECT_NE(slurp(home.log_file()).find("[media] session manager unavailable: not yet"), std::string::npos);
  EXPECT_EQ(value(client.call("get_current_activity")),
            json({{"kind", "music"}, {"title", "Night Drive"}, {"artist", "Harbour Lights"}, {"app", "Spotify"}}));

  json sessions = value(client.op("media", {{"action", "list"}}))["sessions"];
  // The watched session carries two registrations once the watcher has subscribed.
  const uint64_t spotify = sessions[1]["session"];
  (void)vedur::test::eventually([&] {
    if (sessions[1]["handlers"] == 2) return true;
    std::this_thread::sleep_for(20ms);
    (void)value(client.call("start_activity_watcher"));  // a started watcher answers at once
    sessions = value(client.op("media", {{"action", "list"}}))["sessions"];
    return false;
  });
  ASSERT_EQ(sessions[1]["handlers"], 2) << sessions.dump();
  EXPECT_EQ(sessions[0]["handlers"], 0) << "an unknown player is never watched";

  (void)value(client.op("media", {{"action", "set"}, {"session", spotify}, {"title", "Morning Drive"}}));
  ASSERT_TRUE(client.event("activity-changed").has_value());
  EXPECT_EQ(value(client.call("get_current_activity"))["title"], "Morning Drive");

  (void)value(client.op("media", {{"action", "set"}, {"session", spotify}, {"status", "paused"}}));
  ASSERT_TRUE(client.event("activity-changed").has_value());
  EXPECT_EQ(value(client.call("get_current_activity")), nullptr);
}

}  // namespace
