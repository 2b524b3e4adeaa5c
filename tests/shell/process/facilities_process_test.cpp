// The shell's facilities in the real program: the window's state across starts (moved and
// resized through the page's window commands, saved when the program ends, put back by the next
// start), the page's events through the event module, and the opener handing a URL to the
// desktop's handler.

#include <gtest/gtest.h>

#include <fstream>

#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

fs::path state_file(const VedurHome& home) {
  return home.root / "config" / "com.vedur.desktop" / ".window-state.json";
}

json main_window(ControlClient& client) {
  json seen = value(client.op("inspect"));
  for (const auto& w : seen["windows"]) {
    if (w["label"] == "main") return w;
  }
  ADD_FAILURE() << "no main window in " << seen.dump();
  return json();
}

}  // namespace

TEST(VedurWindowState, ThePlaceOfTheWindowSurvivesARestart) {
  VedurHome home;
  {
    VedurProcess vedur(home, {"--headless"});
    ControlClient client(home.control_socket());
    EXPECT_EQ(value(client.call("plugin:window|set_size", {{"width", 1000}, {"height", 700}})), nullptr);
    EXPECT_EQ(value(client.call("plugin:window|set_position", {{"x", 2100}, {"y", 50}})), nullptr);
    // A page event goes out to every page as any event does.
    EXPECT_EQ(value(client.call("plugin:event|emit", {{"event", "page-said"}, {"payload", {{"n", 1}}}})), nullptr);
    auto e = client.event("page-said");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"], (json{{"n", 1}}));
    EXPECT_EQ(value(client.call("quit_now")), nullptr);
    EXPECT_EQ(vedur.wait(), 0);
  }
  EXPECT_EQ(slurp(state_file(home)),
            R"({"main":{"width":1000,"height":700,"x":2100,"y":50,"prev_x":2100,"prev_y":50,)"
            R"("maximized":false,"visible":true,"decorated":false,"fullscreen":false}})");

  {
    VedurProcess vedur(home, {"--headless"});
    ControlClient client(home.control_socket());
    json w = main_window(client);
    EXPECT_EQ(w["width"], 1000);
    EXPECT_EQ(w["height"], 700);
    EXPECT_EQ(w["x"], 2100);
    EXPECT_EQ(w["y"], 50);
    EXPECT_EQ(value(client.call("quit_now")), nullptr);
    EXPECT_EQ(vedur.wait(), 0);
  }

  // A damaged file: the window starts as configured and the log says why.
  std::ofstream(state_file(home), std::ios::trunc) << "{\"main\": [";
  {
    VedurProcess vedur(home, {"--headless"});
    ControlClient client(home.control_socket());
    json w = main_window(client);
    EXPECT_EQ(w["width"], 1200);
    EXPECT_EQ(w["height"], 800);
    EXPECT_EQ(value(client.call("quit_now")), nullptr);
    EXPECT_EQ(vedur.wait(), 0);
  }
  std::string log = slurp(home.log_file());
  EXPECT_NE(log.find("[WindowState] " + state_file(home).string() +
                     " is damaged (not JSON); the saved state is ignored"),
            std::string::npos)
      << log;
}

TEST(VedurOpener, AHostileUrlReachesTheDesktopHandlerAsOneArgumentWithNothingInherited) {
  VedurHome home;
  fs::path bin = home.root / "fakebin";
  fs::create_directories(bin);
  fs::path record = home.root / "opened";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/bash\n"
           << "printf '%s\\0' \"$@\" > '" << record.string() << ".argv'\n"
           << "ls -l /proc/$$/fd/ > '" << record.string() << ".fds'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  VedurProcess vedur(home, {"--headless"}, {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  ControlClient client(home.control_socket());
  const std::string url = "https://example.test/a b'c\"d;$(touch x)`y`\n-e";
  EXPECT_EQ(value(client.call("plugin:opener|open_url", {{"url", url}})), nullptr);
  EXPECT_EQ(slurp(record.string() + ".argv"), url + std::string(1, '\0'));
  // The program holds sockets and its log file open; the handler sees none of them.
  std::string fds = slurp(record.string() + ".fds");
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("vedur.log"), std::string::npos) << fds;
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

TEST(VedurOpener, OnlyTheDownloadsFolderItselfOpensWhateverItsNameHolds) {
  VedurHome home;
  const fs::path user = home.root / "home";
  fs::create_directories(home.root / "config");
  std::ofstream(home.root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Dl*\"\n";
  fs::create_directories(user / "Dlsecret");
  std::ofstream(user / "Dlrun.sh") << "#!/bin/sh\ntouch \"$HOME/ran\"\n";
  fs::permissions(user / "Dlrun.sh", fs::perms::owner_all);
  fs::path bin = home.root / "fakebin";
  fs::create_directories(bin);
  fs::path record = home.root / "opened";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/bash\nprintf '%s\\0' \"$@\" >> '" << record.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  VedurProcess vedur(home, {"--headless"}, {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  ControlClient client(home.control_socket());
  auto refused = [&](const fs::path& path) {
    json reply = client.call("plugin:opener|open_path", {{"path", path.string()}});
    EXPECT_EQ(reply["type"], "reject") << reply.dump();
    EXPECT_EQ(reply["error"], "Not allowed to open path " + path.string());
  };
  // The folder the name stands for does not exist: nothing opens, the neighbours least of all.
  for (const char* name : {"Dlsecret", "Dlrun.sh", "Dl*"}) refused(user / name);
  EXPECT_FALSE(fs::exists(record));
  // Once it does, it opens, and still nothing beside it.
  fs::create_directories(user / "Dl*");
  EXPECT_EQ(value(client.call("plugin:opener|open_path", {{"path", (user / "Dl*").string()}})), nullptr);
  for (const char* name : {"Dlsecret", "Dlrun.sh"}) refused(user / name);
  EXPECT_EQ(slurp(record), (user / "Dl*").string() + std::string(1, '\0'));
  EXPECT_FALSE(fs::exists(user / "ran"));
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}
