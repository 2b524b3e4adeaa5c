// The two game commands as the page calls them, through the dispatcher, on the built-in
// database (no list is loaded in this program: no host is set, so the loader's fetch fails).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "capture/games/game_commands.h"
#include "capture/platform/desktop_fixture.h"
#include "os/shell/paths.h"
#include "shell/dispatch.h"
#include "support/log_capture.h"

using namespace vedur;
using nlohmann::json;
using os::shell::Answer;

namespace {

// The app handle of a page call; its data folder lies in a private temporary folder.
os::shell::AppHandle games_app() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/vedur-games-cmd-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return std::string(dir ? dir : "/tmp");
  }();
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  auto app = std::make_shared<os::shell::AppCore>();
  app->self = app;
  app->paths = std::make_unique<os::shell::Paths>("com.vedur.games-test");
  return os::shell::AppHandle(app);
}

Answer games_call(const std::string& name, json args, core::Runtime* runtime = nullptr) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  auto out = std::make_shared<Outcome>();
  os::shell::CommandRequest r;
  r.name = name;
  r.payload = std::move(args);
  r.app = games_app();
  r.responder = os::shell::Responder(name, [out](Answer a) {
    {
      std::lock_guard lock(out->mutex);
      out->answer = std::move(a);
    }
    out->cv.notify_all();
  });
  EXPECT_TRUE(runtime ? shell::dispatch_command_on(*runtime, std::move(r)) : shell::dispatch_command(std::move(r)));
  std::unique_lock lock(out->mutex);
  EXPECT_TRUE(out->cv.wait_for(lock, test::kPatience, [&] { return out->answer.has_value(); }));
  return out->answer.value_or(Answer{Answer::Kind::Reject, "\"no answer\"", {}});
}

class GameCommands : public vedur::testing::DesktopTest {};

TEST_F(GameCommands, ResolveGamesTable) {
  struct Row {
    const char* what;
    json keys;
    const char* answer;
  };
  const Row rows[] = {
      {"no keys", json::array(), "[]"},
      {"two keys differing in case, each echoed as sent",
       json{"CS2.exe", "cs2.exe"},
       R"([{"key":"CS2.exe","name":"Counter-Strike 2","appId":null,"icon":null},)"
       R"({"key":"cs2.exe","name":"Counter-Strike 2","appId":null,"icon":null}])"},
      {"blanks are kept and match nothing", json{" cs2.exe"},
       R"([{"key":" cs2.exe","name":null,"appId":null,"icon":null}])"},
      {"a launcher-only name still answers", json{"LeagueClientUx.exe"},
       R"([{"key":"LeagueClientUx.exe","name":"League of Legends","appId":null,"icon":null}])"},
      {"unknown and duplicate keys", json{"nope.exe", "nope.exe"},
       R"([{"key":"nope.exe","name":null,"appId":null,"icon":null},)"
       R"({"key":"nope.exe","name":null,"appId":null,"icon":null}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Answer a = games_call("resolve_games", json{{"keys", row.keys}});
    ASSERT_EQ(a.kind, Answer::Kind::Json) << a.json;
    EXPECT_EQ(a.json, row.answer);
  }
}

TEST_F(GameCommands, DetectAnswersNullOrTheGameWithEveryMember) {
  load(R"({})");
  Answer a = games_call("detect_running_games", json::object());
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.json;
  EXPECT_EQ(a.json, "null");

  load(R"({"processes": [{"pid": 10, "image": "C:\\Games\\cs2.exe", "icon": {}}],
           "windows": [{"handle": 100, "pid": 10, "rect": [0, 0, 800, 600], "minimized": true}]})");
  a = games_call("detect_running_games", json::object());
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.json;
  EXPECT_EQ(a.json,
            R"({"name":"Counter-Strike 2","targetId":"","exe":"cs2.exe","appId":null,"icon":null,"iconUrl":null})");

  ASSERT_TRUE(os::sim::World::global().restore(100));
  a = games_call("detect_running_games", json::object());
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.json;
  const json game = json::parse(a.json);
  EXPECT_EQ(game["targetId"], "hwnd:100");
  EXPECT_TRUE(game["appId"].is_null());
  EXPECT_TRUE(game["iconUrl"].get<std::string>().starts_with("data:image/png;base64,"));
}

// A scan that fails: detection logs its failure and answers null. A runtime that takes no more
// work answers the call with why.
TEST_F(GameCommands, FailedTasksAnswerEmpty) {
  test::LogCapture logs;
  EXPECT_FALSE(capture::games::detect_running_game(os::shell::AppHandle{}, []() -> std::optional<capture::platform::DetectedGame> {
    throw std::runtime_error("the process list is gone");
  }));
  const auto lines = logs.messages(capture::games::kGameDetectLogTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[NativeCapture] detect_running_games task failed: blocking task failed: "))
      << lines[0];
  EXPECT_NE(lines[0].find("the process list is gone"), std::string::npos) << lines[0];

  core::Runtime stopped(1, 1);
  ASSERT_TRUE(stopped.shutdown(test::kPatience));
  logs.clear();
  for (const char* name : {"resolve_games", "detect_running_games"}) {
    const Answer a = games_call(name, json{{"keys", {"cs2.exe"}}}, &stopped);
    EXPECT_EQ(a.kind, Answer::Kind::Reject) << name;
    EXPECT_EQ(a.json, json("the async runtime has shut down").dump()) << name;
  }
  EXPECT_TRUE(logs.messages(capture::games::kGameDetectLogTarget).empty());
}

}  // namespace
