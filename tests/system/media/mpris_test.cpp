// Now-playing on a Linux desktop: players on a private session bus (a real dbus-daemon and an
// MPRIS player written with python3-dbus) are the media sessions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/thread.h"
#include "os/media/media.h"
#include "support/gate.h"
#include "support/peer_process.h"
#include "support/quiet.h"
#include "support/wait.h"
#include "system/now_playing.h"

using namespace vedur;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

#ifdef VEDUR_HAVE_GIO

bool have(const char* path) { return access(path, X_OK) == 0; }

using test::PeerProcess;

// What a peer answers to the line `text` (empty when it answers nothing).
std::string say(PeerProcess& peer, const std::string& text) { return peer.send(text) ? peer.line().value_or("") : ""; }

class MprisSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("/usr/bin/dbus-daemon") || std::system("/usr/bin/python3 -c 'import dbus, gi' </dev/null 2>/dev/null") != 0) {
      return;
    }
    daemon_ = new PeerProcess({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    address_ = daemon_->line().value_or("");
    if (address_.empty()) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    os::media::set_backend(os::media::Backend::Mpris);
  }
  static void TearDownTestSuite() {
    os::media::set_backend(os::media::Backend::Simulated);
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (address_.empty()) GTEST_SKIP() << "no dbus-daemon or python3-dbus here";
  }
  static std::unique_ptr<PeerProcess> player(const std::string& name, const std::string& status, const std::string& title,
                                       const std::string& artist) {
    auto p = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(VEDUR_SOURCE_DIR) + "/tests/peers/mpris_player.py", name, status, title, artist});
    EXPECT_EQ(p->line(), "ready");
    return p;
  }
  static json query() {
    auto r = system::query_now_playing();
    if (!r) return json{{"error", r.error()}};
    return json::parse(system::now_playing_json(*r).dump());
  }
  static inline PeerProcess* daemon_ = nullptr;
  static inline std::string address_;
};

using test::eventually;

TEST_F(MprisSessions, ThePlayingKnownPlayerIsReportedWithItsTitleAndArtist) {
  auto other = player("lumen", "Playing", "Ambient", "Nobody");
  auto paused = player("tidal", "Paused", "Waiting", "");
  EXPECT_EQ(query(), json(nullptr)) << "a paused known player is the pick, and it is not playing";
  auto playing = player("spotify", "Playing", "Night Drive", "Harbour Lights");
  EXPECT_EQ(query(), json({{"kind", "music"}, {"title", "Night Drive"}, {"artist", "Harbour Lights"}, {"app", "Spotify"}}));
  EXPECT_EQ(say(*playing, "status Paused"), "ok");
  EXPECT_EQ(query(), json(nullptr));
  EXPECT_EQ(say(*paused, "status Playing"), "ok");
  EXPECT_EQ(query(), json({{"kind", "music"}, {"title", "Waiting"}, {"artist", nullptr}, {"app", "Tidal"}}));
}

TEST_F(MprisSessions, TheWatcherAnnouncesPlayerChangesAndNewPlayers) {
  auto first = player("spotify", "Playing", "One", "A");
  // The bus keeps the handlers after the test: they hold the counter themselves.
  auto counter = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& announced = *counter;
  std::shared_ptr<system::MediaSessionWatch> watch;
  ASSERT_TRUE(system::start_media_session_watch([counter] { counter->fetch_add(1); }, &watch));
  ASSERT_NE(watch->session(), nullptr);

  EXPECT_EQ(say(*first, "title Two"), "ok");
  EXPECT_TRUE(eventually([&] { return announced.load() >= 1; }));
  EXPECT_EQ(query()["title"], "Two");

  // A player that appears is a change of the session list: both manager events announce.
  const int before = announced.load();
  auto second = player("foobar2000", "Paused", "Three", "C");
  EXPECT_TRUE(eventually([&] { return announced.load() >= before + 2; }));
}

// The name of the calling thread.
std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(MprisSessions, AnEventIsDeliveredEvenWhenNoThreadCanBeStartedForIt) {
  auto first = player("spotify", "Playing", "One", "A");
  // The bus keeps the handlers after the test: they hold what they record themselves.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> threads;
  };
  auto seen = std::make_shared<Seen>();
  std::shared_ptr<system::MediaSessionWatch> watch;
  ASSERT_TRUE(system::start_media_session_watch(
      [seen] {
        std::lock_guard lock(seen->mutex);
        seen->threads.push_back(this_thread_name());
      },
      &watch));
  // Whether an announcement ran on a thread of that name.
  const auto announced_on = [&](const std::string& thread) {
    return eventually([&] {
      std::lock_guard lock(seen->mutex);
      return std::find(seen->threads.begin(), seen->threads.end(), thread) != seen->threads.end();
    });
  };
  // A player's change is announced on a thread of its own.
  EXPECT_EQ(say(*first, "title Two"), "ok");
  EXPECT_TRUE(announced_on("mpris-event"));
  // The system refuses that thread: the change is announced on the bus's own thread instead,
  // and the program goes on.
  core::set_thread_start_fault([](std::string_view name) { return name == "mpris-event" ? EAGAIN : 0; });
  EXPECT_EQ(say(*first, "title Three"), "ok");
  EXPECT_TRUE(announced_on("mpris-bus"));
  core::set_thread_start_fault(nullptr);
  EXPECT_EQ(query()["title"], "Three");
}

// An event handler that runs `body`.
class Call final : public os::media::EventHandler {
 public:
  explicit Call(std::function<void()> body) : body_(std::move(body)) {}
  uint32_t invoke() override {
    body_();
    return 0;
  }

 private:
  std::function<void()> body_;
};

// How a story run in a process of its own ended: its exit status and what it reports.
struct Outcome {
  int status;
  std::string text;
};

// The bus thread ends when the program's threads are stopped, and a job handed to it before
// then (here another thread's subscription to a player's changes) still runs on it, so its
// caller is answered instead of waiting for good. The thread is held in an event's handler
// while the threads are stopped and the job is handed over. Stopping the threads cannot be
// undone, so the story runs in a process of its own, which reports how it ended.
TEST_F(MprisSessions, AJobHandedToTheBusThreadBeforeItEndsStillRuns) {
  const auto story = []() -> Outcome {
    auto first = player("spotify", "Playing", "One", "A");
    auto second = player("tidal", "Playing", "Two", "B");
    auto request = os::media::request_session_manager();
    if (!request) return {2, "no session manager"};
    auto manager = (*request)->get();
    if (!manager || !*manager) return {2, "no session manager"};
    auto sessions = (*manager)->sessions();
    if (!sessions || sessions->size() != 2) return {2, "not the two players' sessions"};
    // Sorted by bus name: spotify, then tidal.
    const auto held_one = (*sessions)[0];
    const auto late_one = (*sessions)[1];

    // With no thread to be had for them, the handlers run on the bus thread: one holds it.
    auto gate = std::make_shared<test::Gate>();
    core::set_thread_start_fault([](std::string_view name) { return name == "mpris-event" ? EAGAIN : 0; });
    if (!held_one->add_playback_info_changed(std::make_shared<Call>([gate] { gate->enter(); }))) {
      return {2, "no subscription to the first player"};
    }
    if (say(*first, "status Paused") != "ok" || !gate->wait_inside(1)) return {2, "the handler did not run"};

    (void)core::shutdown_threads(std::chrono::milliseconds(0));
    auto calling = std::make_shared<std::atomic<bool>>(false);
    auto answered = std::make_shared<std::atomic<int>>(0);  // 1: subscribed, 2: refused
    std::thread([late_one, calling, answered] {
      calling->store(true);
      const bool made = late_one->add_playback_info_changed(std::make_shared<Call>([] {})).has_value();
      answered->store(made ? 1 : 2);
    }).detach();
    // Once the caller sleeps too, its job waits for the bus thread.
    if (!test::eventually([&] { return calling->load() && test::other_threads_asleep(); })) {
      return {2, "the process never became quiet"};
    }
    gate->open();
    if (!test::eventually([&] { return answered->load() != 0; })) {
      return {1, "the subscription handed to the bus thread before it ended was never answered"};
    }
    return {0, answered->load() == 1 ? "the late subscription was made" : "the late subscription was refused"};
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const Outcome outcome = story();  // its players have ended
        // The bus daemon goes too, or it would hold the report's pipe open.
        delete daemon_;
        daemon_ = nullptr;
        std::fprintf(stderr, "%s\n", outcome.text.c_str());
        std::fflush(stderr);
        std::_Exit(outcome.status);
      },
      ::testing::ExitedWithCode(0), "the late subscription was made");
}

#else

TEST(MprisSessions, NeedsGio) { GTEST_SKIP() << "built without GIO"; }

#endif

}  // namespace
