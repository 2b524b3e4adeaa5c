// What is playing: the player table, the session pick and the query over the simulated media
// sessions, their failures, and the watcher that follows the sessions and announces changes.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "core/text.h"
#include "os/media/simulated.h"
#include "os/sim/fault_plan.h"
#include "support/log_capture.h"
#include "system/now_playing.h"

using namespace vedur;
using os::media::PlaybackStatus;
using os::media::sim::MediaSessions;
using os::media::sim::SessionSpec;
using os::media::sim::kMaxOpSessions;
using os::media::sim::kMaxOpTextBytes;
using nlohmann::json;

namespace {

SessionSpec spec(std::u16string app, PlaybackStatus status, std::u16string title = u"Song",
                 std::u16string artist = u"Band") {
  return SessionSpec{std::move(app), status, std::move(title), std::move(artist), true};
}

class NowPlayingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::sim::FaultPlan::global().reset();
    os::media::set_backend(os::media::Backend::Simulated);
  }
  void TearDown() override {
    MediaSessions::global().drain();
    MediaSessions::global().reset({});
    os::sim::FaultPlan::global().reset();
  }
  static void load(std::vector<SessionSpec> sessions) { MediaSessions::global().reset(std::move(sessions)); }
  static json query_json() {
    auto r = system::query_now_playing();
    if (!r) return json{{"error", r.error()}};
    return json::parse(system::now_playing_json(*r).dump());
  }
};

TEST(MediaPlayerName, MatchesTheFirstNeedleAnywhereInTheIdIgnoringAsciiCase) {
  struct Row {
    std::u16string id;
    std::optional<std::string_view> name;
  } rows[] = {
      {u"Spotify.exe", "Spotify"},
      {u"com.example.SPOTIFY.desktop", "Spotify"},
      {u"AppleInc.AppleMusicWin_nzyj5cx40ttqa!App", "Apple Music"},
      {u"iTunes.exe", "iTunes"},
      {u"itunes-and-applemusic", "Apple Music"},  // both needles: the table order decides
      {u"TIDAL.exe", "Tidal"},
      {u"foobar2000.exe", "foobar2000"},
      {u"foobar200.exe", std::nullopt},
      {u"Lumen.exe", std::nullopt},
      {u"", std::nullopt},
      {u"SPOT\u0130FY", std::nullopt},  // only A-Z are folded: a dotted capital I stays
      {u"sp otify", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(system::media_player_name(row.id), row.name) << core::utf16_to_utf8_lossy(row.id);
  }
}

TEST_F(NowPlayingTest, TheAnswerFollowsThePickRules) {
  const json spotify_playing = {{"kind", "music"}, {"title", "Song"}, {"artist", "Band"}, {"app", "Spotify"}};
  struct Row {
    const char* name;
    std::vector<SessionSpec> sessions;
    json expected;
  } rows[] = {
      {"no sessions", {}, nullptr},
      {"first paused, second playing", {spec(u"iTunes.exe", PlaybackStatus::Paused), spec(u"Spotify.exe", PlaybackStatus::Playing)},
       spotify_playing},
      {"both paused: the first is picked and is not playing",
       {spec(u"Spotify.exe", PlaybackStatus::Paused), spec(u"TIDAL.exe", PlaybackStatus::Paused)}, nullptr},
      {"an unknown player playing alone", {spec(u"Lumen.exe", PlaybackStatus::Playing)}, nullptr},
      {"an unknown player before a known one", {spec(u"Lumen.exe", PlaybackStatus::Playing), spec(u"Spotify.exe", PlaybackStatus::Playing)},
       spotify_playing},
      {"an empty title", {spec(u"Spotify.exe", PlaybackStatus::Playing, u"")}, nullptr},
      {"an empty artist",
       {spec(u"Spotify.exe", PlaybackStatus::Playing, u"Song", u"")},
       {{"kind", "music"}, {"title", "Song"}, {"artist", nullptr}, {"app", "Spotify"}}},
      {"stopped", {spec(u"foobar2000.exe", PlaybackStatus::Stopped)}, nullptr},
      {"a text beyond ASCII",
       {spec(u"foobar2000.exe", PlaybackStatus::Playing, u"J\u00f3kull \U0001F3B5", u"\u00c1sa")},
       {{"kind", "music"}, {"title", "J\u00f3kull \U0001F3B5"}, {"artist", "\u00c1sa"}, {"app", "foobar2000"}}},
  };
  for (auto& row : rows) {
    load(row.sessions);
    EXPECT_EQ(query_json(), row.expected) << row.name;
  }
}

TEST_F(NowPlayingTest, KeysAreWrittenInTheirOrder) {
  system::NowPlaying now{"T", std::nullopt, "Tidal"};
  EXPECT_EQ(system::now_playing_json(now).dump(), R"({"kind":"music","title":"T","artist":null,"app":"Tidal"})");
  EXPECT_EQ(system::now_playing_json(std::nullopt).dump(), "null");
}

TEST_F(NowPlayingTest, AFailedCallAnswersItsMessageAndAnArtistThatCannotBeReadIsNull) {
  struct Row {
    const char* call;
    json expected;
  } rows[] = {
      {"MediaSessionManager::RequestAsync", {{"error", "manager refused"}}},
      {"MediaSessionManager::RequestAsync.Completed", {{"error", "manager refused"}}},
      {"MediaSessionManager::GetSessions", nullptr},  // the pick finds nothing
      {"MediaSession::GetPlaybackInfo", {{"error", "manager refused"}}},
      {"MediaPlaybackInfo::get_PlaybackStatus", {{"error", "manager refused"}}},
      {"MediaSession::TryGetMediaPropertiesAsync", {{"error", "manager refused"}}},
      {"MediaSession::TryGetMediaPropertiesAsync.Completed", {{"error", "manager refused"}}},
      {"MediaProperties::get_Title", {{"error", "manager refused"}}},
      {"MediaProperties::get_Artist", {{"kind", "music"}, {"title", "Song"}, {"artist", nullptr}, {"app", "Spotify"}}},
  };
  for (const auto& row : rows) {
    load({spec(u"Spotify.exe", PlaybackStatus::Playing)});
    os::sim::FaultPlan::global().reset();
    // The pick reads the id and the status once; the query's own reads come after it.
    os::sim::Fault f{row.call, os::sim::FaultKind::Fail, 0x80070005, "manager refused"};
    const std::string_view call = row.call;
    if (call == "MediaSession::GetPlaybackInfo" || call == "MediaPlaybackInfo::get_PlaybackStatus") f.nth = 2;
    os::sim::FaultPlan::global().add(f);
    EXPECT_EQ(query_json(), row.expected) << row.call;
  }
  // A failed id read during the pick skips the session; one in the query is an error.
  load({spec(u"Spotify.exe", PlaybackStatus::Playing)});
  os::sim::FaultPlan::global().reset();
  os::sim::FaultPlan::global().add({"MediaSession::get_SourceAppUserModelId", os::sim::FaultKind::Fail, 0x80004005, "no id", 2});
  EXPECT_EQ(query_json(), json({{"error", "no id"}}));
}

TEST_F(NowPlayingTest, AStatusThatCannotBeReadCountsAsNotPlayingInThePick) {
  load({spec(u"Spotify.exe", PlaybackStatus::Playing, u"First"), spec(u"TIDAL.exe", PlaybackStatus::Playing, u"Second")});
  os::sim::FaultPlan::global().add({"MediaPlaybackInfo::get_PlaybackStatus", os::sim::FaultKind::Fail, 0x80004005, "", 1});
  // The first one's status fails, so the second (playing) is picked.
  EXPECT_EQ(query_json()["title"], "Second");
  load({spec(u"Spotify.exe", PlaybackStatus::Playing, u"Only")});
  MediaSessions::global().reset({SessionSpec{u"Spotify.exe", PlaybackStatus::Playing, u"Only", u"", false}});
  EXPECT_EQ(query_json(), json({{"error", "the session has no playback information"}}));
}

// ----- the watcher ----------------------------------------------------------------------------

struct Announcements {
  std::atomic<int> count{0};
  std::function<void()> fn() {
    return [this] { count.fetch_add(1); };
  }
};

TEST_F(NowPlayingTest, TheWatcherFollowsThePickedSessionAndAnnouncesItsChanges) {
  auto& media = MediaSessions::global();
  load({spec(u"Lumen.exe", PlaybackStatus::Playing), spec(u"Spotify.exe", PlaybackStatus::Paused),
        spec(u"TIDAL.exe", PlaybackStatus::Playing)});
  auto ids = media.ids();
  Announcements a;
  std::shared_ptr<system::MediaSessionWatch> watch;
  ASSERT_TRUE(system::start_media_session_watch(a.fn(), &watch));
  media.drain();
  EXPECT_EQ(a.count.load(), 0) << "the first subscription announces nothing";
  EXPECT_EQ(media.session_handler_count(ids[2]), 2u);
  EXPECT_EQ(media.session_handler_count(ids[0]) + media.session_handler_count(ids[1]), 0u);
  EXPECT_EQ(media.manager_handler_count(), 2u);

  // Changes of the watched session announce; another session's do not, and do not move the watch.
  ASSERT_TRUE(media.set_properties(ids[2], u"Next", u"Band"));
  media.drain();
  EXPECT_EQ(a.count.load(), 1);
  ASSERT_TRUE(media.set_status(ids[1], PlaybackStatus::Playing));
  ASSERT_TRUE(media.set_properties(ids[1], u"Other", u""));
  media.drain();
  EXPECT_EQ(a.count.load(), 1);
  EXPECT_EQ(media.session_handler_count(ids[2]), 2u);

  // A change of the session list picks again: the first playing known player is Spotify now.
  auto added = media.add(spec(u"foobar2000.exe", PlaybackStatus::Paused));
  media.drain();
  EXPECT_EQ(a.count.load(), 3) << "both manager events announce";
  EXPECT_EQ(media.session_handler_count(ids[1]), 2u);
  EXPECT_EQ(media.session_handler_count(ids[2]), 0u) << "the old registrations are removed";
  EXPECT_EQ(media.session_handler_count(added), 0u);

  // The watched session goes: nothing is watched, and nothing leaks.
  ASSERT_TRUE(media.remove(ids[2]));
  ASSERT_TRUE(media.remove(ids[1]));
  media.drain();
  EXPECT_EQ(media.session_handler_count(added), 2u) << "the paused fallback is the only known player";
  ASSERT_TRUE(media.remove(added));
  media.drain();
  EXPECT_TRUE(watch->empty());
}

TEST_F(NowPlayingTest, ManagerEventsAtOnceSubscribeTheSessionOnce) {
  auto& media = MediaSessions::global();
  load({spec(u"Spotify.exe", PlaybackStatus::Paused)});
  uint64_t first = media.ids()[0];
  auto manager = media.manager();
  for (int round = 0; round < 20; ++round) {
    // Every thread sees nothing watched and the same pick; one subscribes.
    auto watch = std::make_shared<system::MediaSessionWatch>();
    Announcements a;
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        system::watch_media_sessions(*manager, watch, a.fn());
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(media.session_handler_count(first), 2u) << "round " << round;
    ASSERT_TRUE(media.set_properties(first, u"Tick", u""));
    media.drain();
    ASSERT_EQ(a.count.load(), 1) << "one change, one announcement (round " << round << ")";
    // Let go of this round's registrations.
    media.reset({spec(u"Spotify.exe", PlaybackStatus::Paused)});
    manager = media.manager();
    first = media.ids()[0];
  }
}

TEST_F(NowPlayingTest, FailedSubscriptionsAreLoggedAndLeaveNothingRegistered) {
  auto& media = MediaSessions::global();
  struct Row {
    const char* call;
    const char* warning;
    size_t session_handlers;
    size_t manager_handlers;
  } rows[] = {
      {"MediaSession::add_MediaPropertiesChanged", "[media] MediaPropertiesChanged subscribe failed: refused", 0, 2},
      {"MediaSession::add_PlaybackInfoChanged", "[media] PlaybackInfoChanged subscribe failed: refused", 0, 2},
      {"MediaSessionManager::add_CurrentSessionChanged", "[media] failed to subscribe CurrentSessionChanged: refused", 2, 1},
      {"MediaSessionManager::add_SessionsChanged", "[media] failed to subscribe SessionsChanged: refused", 2, 1},
  };
  for (const auto& row : rows) {
    load({spec(u"Spotify.exe", PlaybackStatus::Playing)});
    os::sim::FaultPlan::global().reset();
    os::sim::FaultPlan::global().add({row.call, os::sim::FaultKind::Fail, 0x80004005, "refused"});
    test::LogCapture log;
    std::shared_ptr<system::MediaSessionWatch> watch;
    ASSERT_TRUE(system::start_media_session_watch([] {}, &watch)) << row.call;
    EXPECT_EQ(log.messages(system::kMediaLogTarget), std::vector<std::string>{row.warning});
    EXPECT_EQ(media.session_handler_count(media.ids()[0]), row.session_handlers) << row.call;
    EXPECT_EQ(media.manager_handler_count(), row.manager_handlers) << row.call;
    EXPECT_EQ(watch->empty(), row.session_handlers == 0) << row.call;
  }
}

TEST_F(NowPlayingTest, AnUnavailableManagerIsLoggedAndReported) {
  os::sim::FaultPlan::global().add({"MediaSessionManager::RequestAsync", os::sim::FaultKind::Fail, 0x80004005, "no manager"});
  test::LogCapture log;
  auto started = system::start_media_session_watch([] {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no manager");
  EXPECT_EQ(log.messages(system::kMediaLogTarget),
            std::vector<std::string>{"[media] session manager unavailable: no manager"});
  EXPECT_EQ(MediaSessions::global().manager_handler_count(), 0u);
}

TEST(MediaSessionsOp, ChangesAreCheckedAndAnswerTheSessions) {
  MediaSessions media;
  auto added = media.apply_op({{"action", "add"}, {"appId", "TIDAL.exe"}, {"status", "paused"}, {"title", "A"}});
  ASSERT_TRUE(added) << added.error();
  const uint64_t id = (*added)["session"];
  auto set = media.apply_op({{"action", "set"}, {"session", id}, {"status", "playing"}, {"artist", "B"}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["sessions"][0]["status"], "playing");
  EXPECT_EQ((*set)["sessions"][0]["title"], "A");
  EXPECT_EQ((*set)["sessions"][0]["artist"], "B");
  struct Row {
    json msg;
    std::string error;
  } rows[] = {
      {{{"action", "dance"}}, "unknown media action \"dance\""},
      {{{"action", "add"}, {"status", "loud"}}, "unknown playback status \"loud\""},
      {{{"action", "add"}, {"colour", "red"}}, "unknown media session field \"colour\""},
      {{{"action", "remove"}, {"session", 999}}, "no media session 999"},
      {{{"action", "set"}, {"session", "one"}}, "\"session\" must be a session id"},
      {{{"action", "set"}, {"session", -1}}, "\"session\" must be a session id"},
      {{{"action", "set"}, {"session", id}, {"title", 5}}, "\"title\" must be a text"},
  };
  for (const auto& row : rows) {
    auto r = media.apply_op(row.msg);
    ASSERT_FALSE(r) << row.msg.dump();
    EXPECT_EQ(r.error(), row.error);
  }
  ASSERT_TRUE(media.apply_op({{"action", "remove"}, {"session", id}}));
  EXPECT_TRUE(media.ids().empty());
}

// What the op may store is bounded: each text at most kMaxOpTextBytes bytes (in an add and in a
// set; a refused change changes nothing, and the check alone refuses it too), and at most
// kMaxOpSessions sessions, where the next add is refused until one is removed.
TEST(MediaSessionsOp, WhatItStoresIsBoundedAndAChangePastABoundIsRefusedNamingIt) {
  MediaSessions media;
  const std::string longest(kMaxOpTextBytes, 't');
  const std::string past(kMaxOpTextBytes + 1, 'p');
  auto added = media.apply_op({{"action", "add"}, {"appId", longest}, {"title", longest}, {"artist", longest}});
  ASSERT_TRUE(added) << added.error();
  const uint64_t id = (*added)["session"];
  struct Row {
    json msg;
    std::string error;
  } rows[] = {
      {{{"action", "add"}, {"appId", past}}, "media session \"appId\" is longer than 4096 bytes"},
      {{{"action", "add"}, {"title", "A"}, {"artist", past}}, "media session \"artist\" is longer than 4096 bytes"},
      {{{"action", "set"}, {"session", id}, {"title", past}}, "media session \"title\" is longer than 4096 bytes"},
      {{{"action", "set"}, {"session", id}, {"status", "paused"}, {"artist", past}},
       "media session \"artist\" is longer than 4096 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.msg["action"].get<std::string>());
    auto checked = MediaSessions::check_op(row.msg);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), row.error);
    auto r = media.apply_op(row.msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
  auto list = media.apply_op({{"action", "list"}});
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["sessions"].size(), 1u) << "nothing was added";
  EXPECT_EQ((*list)["sessions"][0]["title"], longest);
  EXPECT_EQ((*list)["sessions"][0]["status"], "stopped") << "a refused set changes nothing";

  for (size_t n = 1; n < kMaxOpSessions; ++n) ASSERT_TRUE(media.apply_op({{"action", "add"}, {"title", "more"}}));
  auto refused = media.apply_op({{"action", "add"}, {"title", "one too many"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "there are 32 media sessions already (at most 32); remove one first");
  EXPECT_EQ(media.ids().size(), kMaxOpSessions);
  ASSERT_TRUE(media.apply_op({{"action", "remove"}, {"session", id}}));
  EXPECT_TRUE(media.apply_op({{"action", "add"}, {"title", "in its place"}}));
  EXPECT_EQ(media.ids().size(), kMaxOpSessions);
}

}  // namespace
