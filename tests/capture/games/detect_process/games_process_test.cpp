// The game commands in the real program: a scenario desktop with a game's window, the list of
// detectable applications served over HTTPS by a loopback server that trusts only a test CA.
// Until the list arrives the built-in database answers (no application id, the window's icon);
// once it is published the game carries its application id and no icon of its own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "https_server.h"
#include "shell/process/vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

constexpr const char* kGamesScenario = R"({
  "monitors": [{"handle": 65537, "device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1920, 1080], "primary": true}],
  "processes": [{"pid": 9100, "image": "C:\\Games\\CS2\\game\\bin\\win64\\cs2.exe",
                 "icon": {"kind": "alpha", "size": 32, "color": "#E07020"}}],
  "windows": [{"handle": 656242, "pid": 9100, "title": "Counter-Strike 2", "rect": [0, 0, 1920, 1080]}]
})";

constexpr const char* kGamesList =
    R"([{"id":"1234","name":"Counter-Strike 2","icon_hash":"abcd",)"
    R"("executables":[{"name":"cs2.exe","os":"win32","is_launcher":false}]}])";

// Holds the list's response until the test lets it go.
struct ListGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(GamesProcess, SeedBeforeTheFetchListAfterIt) {
  const auto& pki = vedur_peers::TestPki::shared();
  vedur_peers::HttpsServer server(pki.server_cert, pki.server_key);
  auto gate = std::make_shared<ListGate>();
  server.set_handler([gate](const vedur_peers::HttpsLoggedRequest& req) {
    vedur_peers::HttpsRoute route;
    if (req.target.rfind("/api/v9/applications/detectable", 0) != 0) {
      route.status = 404;
      return route;
    }
    std::unique_lock lock(gate->mutex);
    gate->cv.wait_for(lock, vedur::test::kPatience, [&] { return gate->open; });
    route.headers = {{"Content-Type", "application/json"}};
    route.body = kGamesList;
    return route;
  });
  ASSERT_EQ(server.start(), "");

  VedurHome home;
  const fs::path scenario = home.root / "games.json";
  std::ofstream(scenario) << kGamesScenario;
  VedurProcess proc(home, {"--headless", "--scenario", scenario.string()},
                    {{"VEDUR_HTTP_HOST", "127.0.0.1:" + std::to_string(server.port())},
                     {"VEDUR_HTTP_CA_FILE", pki.ca_file}});
  ControlClient client(home.control_socket());

  // Before the list: the seed knows cs2.exe by title only.
  json game = value(client.call("detect_running_games"));
  ASSERT_TRUE(game.is_object()) << game.dump();
  EXPECT_EQ(game["name"], "Counter-Strike 2");
  EXPECT_EQ(game["targetId"], "hwnd:656242");
  EXPECT_EQ(game["exe"], "cs2.exe");
  EXPECT_TRUE(game["appId"].is_null());
  EXPECT_TRUE(game["icon"].is_null());
  ASSERT_TRUE(game["iconUrl"].is_string()) << game.dump();
  EXPECT_TRUE(game["iconUrl"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(game.size(), 6u);  // every member, nulls included (their order: the dispatcher tests)

  EXPECT_EQ(value(client.call("resolve_games", {{"keys", {"CS2.EXE", "unknown.exe"}}})),
            json::parse(R"([{"key":"CS2.EXE","name":"Counter-Strike 2","appId":null,"icon":null},
                            {"key":"unknown.exe","name":null,"appId":null,"icon":null}])"));

  // The list arrives and is published; detection then carries its ids and reads no icon.
  gate->release();
  const auto deadline = std::chrono::steady_clock::now() + vedur::test::kPatience;
  do {
    game = value(client.call("detect_running_games"));
    if (game.is_object() && !game["appId"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(game.is_object()) << game.dump();
  EXPECT_EQ(game["appId"], "1234");
  EXPECT_EQ(game["icon"], "abcd");
  EXPECT_TRUE(game["iconUrl"].is_null());
  EXPECT_EQ(game["targetId"], "hwnd:656242");
  EXPECT_EQ(value(client.call("resolve_games", {{"keys", {"cs2.exe"}}})),
            json::parse(R"([{"key":"cs2.exe","name":"Counter-Strike 2","appId":"1234","icon":"abcd"}])"));

  // One fetch, whatever the number of calls; the list is kept in the data folder.
  size_t fetches = 0;
  for (const auto& r : server.requests()) fetches += r.target.rfind("/api/v9/applications/detectable", 0) == 0;
  EXPECT_EQ(fetches, 1u);
  EXPECT_EQ(slurp(home.root / "data" / "com.vedur.desktop" / "games_detectable.json"), kGamesList);

  client.call("quit_now");
  EXPECT_EQ(proc.wait(), 0);
}

// A launcher record whose install folder is a whole drive or share: in the real program, a
// notepad window (enumerated first) is then no game, and the real game's window, under a folder
// of its own from the same launcher, is answered.
struct RootRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // under the folder of drive C:
  json registry;                                           // the scenario's registry section
  std::string first_image = "C:\\Windows\\System32\\notepad.exe";
};

std::string epic_item(const std::string& title, const std::string& folder) {
  return json{{"DisplayName", title}, {"InstallLocation", folder}}.dump();
}

std::string riot_settings(const std::string& title, const std::string& folder) {
  return "product_install_full_path: \"" + folder + "\"\r\nshortcut_name: \"" + title + ".lnk\"\r\n";
}

TEST(GamesProcess, AnInstallFolderAtAVolumeRootClaimsNoWindow) {
  const std::string epic = "ProgramData/Epic/EpicGamesLauncher/Data/Manifests/";
  const std::string riot = "ProgramData/Riot Games/Metadata/";
  const RootRow rows[] = {
      {"steam",
       {{"Steam/steamapps/appmanifest_1.acf", "\"AppState\" { \"name\" \"Rooted\" \"installdir\" \"C:\\\\\" }"},
        {"Steam/steamapps/appmanifest_2.acf",
         "\"AppState\" { \"name\" \"Real Game\" \"installdir\" \"C:\\\\Games\\\\Real\" }"}},
       {{"HKEY_CURRENT_USER\\Software\\Valve\\Steam", {{"SteamPath", "C:\\Steam"}}}}},
      {"epic",
       {{epic + "rooted.item", epic_item("Rooted", "C:\\")}, {epic + "real.item", epic_item("Real Game", "C:\\Games\\Real")}},
       json::object()},
      {"riot",
       {{riot + "rooted.live/rooted.live.product_settings.yaml", riot_settings("Rooted", "C:/")},
        {riot + "real.live/real.live.product_settings.yaml", riot_settings("Real Game", "C:/Games/Real")}},
       json::object()},
      {"epic_share",
       {{epic + "rooted.item", epic_item("Rooted", "\\\\nas\\games")},
        {epic + "real.item", epic_item("Real Game", "C:\\Games\\Real")}},
       json::object(), "\\\\nas\\games\\tools\\tool.exe"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VedurHome home;
    for (const auto& [rel, bytes] : row.files) {
      const fs::path p = home.root / "c" / rel;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << bytes;
    }
    json scenario = {
        {"monitors", json::parse(R"([{"handle": 65537, "device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1920, 1080], "primary": true}])")},
        {"environment", {{"ProgramData", "C:\\ProgramData"}}},
        {"drives", {{"C:\\", (home.root / "c").string()}}},
        {"registry", row.registry},
        {"processes", {{{"pid", 7800}, {"image", row.first_image}},
                       {{"pid", 8100}, {"image", "C:\\Games\\Real\\bin\\real.exe"}}}},
        {"windows", {{{"handle", 200001}, {"pid", 7800}, {"title", "Untitled"}, {"rect", {0, 0, 1200, 800}}},
                     {{"handle", 200002}, {"pid", 8100}, {"title", "Real Game"}, {"rect", {0, 0, 1920, 1080}}}}},
    };
    const fs::path scenario_file = home.root / "roots.json";
    std::ofstream(scenario_file) << scenario.dump();
    VedurProcess proc(home, {"--headless", "--scenario", scenario_file.string()});
    ControlClient client(home.control_socket());

    const json game = value(client.call("detect_running_games"));
    ASSERT_TRUE(game.is_object()) << game.dump();
    EXPECT_EQ(game["name"], "Real Game") << game.dump();
    EXPECT_EQ(game["targetId"], "hwnd:200002");
    EXPECT_EQ(game["exe"], "real.exe");

    client.call("quit_now");
    EXPECT_EQ(proc.wait(), 0);
  }
}

}  // namespace
