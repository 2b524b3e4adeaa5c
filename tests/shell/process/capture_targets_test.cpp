// The capture targets of the simulated desktop, listed by the real program over its control
// socket: the built-in desktop, and one from a scenario file.

#include <gtest/gtest.h>

#include <fstream>

#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

std::vector<std::string> names_of(const json& reply) {
  EXPECT_EQ(reply["type"], "resolve") << reply.dump();
  std::vector<std::string> names;
  for (const auto& t : reply.value("value", json::array())) names.push_back(t["name"].get<std::string>());
  return names;
}

}  // namespace

TEST(VedurProcessTargets, ListsTheBuiltInDesktop) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  {
    ControlClient client(home.control_socket());
    const json reply = client.call("list_capture_targets");
    const auto names = names_of(reply);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], "Display: \\\\.\\DISPLAY1 (1920\u00d71080, primary)");
    EXPECT_EQ(names[2], "League of Legends (TM) Client \u2014 League of Legends.exe");
    EXPECT_EQ(reply["value"][0]["id"], "monitor:65537");
    EXPECT_EQ(reply["value"][0]["kind"], "Monitor");
    EXPECT_EQ(reply["value"][2]["kind"], "Window");

    const json thumb = client.call("get_capture_thumbnail", {{"targetId", reply["value"][2]["id"]}});
    ASSERT_EQ(thumb["type"], "resolve") << thumb.dump();
    EXPECT_EQ(thumb["value"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
    EXPECT_EQ(client.call("native_capture_waiting_for_source")["value"], false);
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
}

TEST(VedurProcessTargets, ListsTheDesktopOfAScenarioFile) {
  VedurHome home;
  const auto scenario = home.root / "desk.json";
  std::ofstream(scenario) << R"({"monitors": [{"handle": 9, "device": "\\\\.\\DISPLAY7", "rect": [0, 0, 1024, 768], "primary": true}],
                                 "processes": [{"pid": 5, "image": "C:\\Apps\\Paint.exe"}],
                                 "windows": [{"handle": 77, "pid": 5, "title": "Canvas", "rect": [0, 0, 640, 480]}]})";
  VedurProcess vedur(home, {"--headless", "--scenario", scenario.string()});
  {
    ControlClient client(home.control_socket());
    EXPECT_EQ(names_of(client.call("list_capture_targets")),
              (std::vector<std::string>{"Display: \\\\.\\DISPLAY7 (1024\u00d7768, primary)", "Canvas \u2014 Paint.exe"}));
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
}

TEST(VedurProcessTargets, AnUnreadableScenarioFallsBackToTheBuiltInDesktop) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless", "--scenario=" + (home.root / "missing.json").string()});
  {
    ControlClient client(home.control_socket());
    EXPECT_EQ(names_of(client.call("list_capture_targets")).size(), 10u);
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
  EXPECT_NE(vedur.err().find("scenario: cannot read "), std::string::npos) << vedur.err();
}
