// The headless tray: what its simulated notification-area host shows and how it plays the user.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/shell/headless/memory_tray.h"
#include "os/sim/fault_plan.h"

namespace vedur::os::shell::headless {
namespace {

TraySpec spec() {
  TraySpec s;
  s.id = "zivez-azur";
  s.title = "Vedur";
  s.menu = {TrayMenuEntry::item("show", "Open Vedur"), TrayMenuEntry::separator(),
            TrayMenuEntry::item("quit", "Quit")};
  s.icon = TrayImage{std::vector<uint8_t>(2 * 3 * 4, 0x7f), 2, 3};
  s.secondary_activate_item = "show";
  return s;
}

struct Recorder {
  std::vector<std::string> items;
  std::vector<TrayIconEvent::Kind> icon;
  TrayHandlers handlers() {
    TrayHandlers h;
    h.on_menu = [this](const std::string& id) { items.push_back(id); };
    h.on_icon = [this](const TrayIconEvent& e) { icon.push_back(e.kind); };
    return h;
  }
};

class MemoryTrayTest : public ::testing::Test {
 protected:
  void TearDown() override { sim::FaultPlan::global().reset(); }
  MemoryTrayHost host_;
  Recorder rec_;
};

TEST_F(MemoryTrayTest, HostShowsWhatTheTrayPublishesUntilItIsDropped) {
  auto tray = host_.create(spec(), rec_.handlers());
  ASSERT_TRUE(tray) << tray.error();
  auto shown = host_.find("zivez-azur");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title, "Vedur");
  ASSERT_EQ(shown->menu.size(), 3u);
  EXPECT_EQ(shown->menu[0].label, "Open Vedur");
  EXPECT_EQ(shown->menu[1].kind, TrayMenuEntry::Kind::Separator);
  EXPECT_EQ(shown->menu[2].label, "Quit");
  EXPECT_EQ(shown->icon->rgba, spec().icon->rgba);

  // A second icon with the same id is refused; the first stays.
  EXPECT_FALSE(host_.create(spec(), {}));
  tray->reset();
  EXPECT_FALSE(host_.find("zivez-azur"));
  EXPECT_TRUE(host_.published().empty());
}

TEST_F(MemoryTrayTest, UserActionsReachTheHandlers) {
  auto tray = host_.create(spec(), rec_.handlers());
  ASSERT_TRUE(tray);
  EXPECT_TRUE(host_.select("zivez-azur", "quit"));
  EXPECT_TRUE(host_.secondary_activate("zivez-azur"));
  EXPECT_TRUE(host_.icon_event("zivez-azur", {TrayIconEvent::Kind::DoubleClick}));
  EXPECT_EQ(rec_.items, (std::vector<std::string>{"quit", "show"}));
  EXPECT_EQ(rec_.icon, (std::vector<TrayIconEvent::Kind>{TrayIconEvent::Kind::DoubleClick}));

  // Nothing to select: unknown ids, a separator, another icon.
  EXPECT_FALSE(host_.select("zivez-azur", "settings"));
  EXPECT_FALSE(host_.select("zivez-azur", ""));
  EXPECT_FALSE(host_.select("other", "show"));
  EXPECT_FALSE(host_.icon_event("other", {}));
  EXPECT_EQ(rec_.items.size(), 2u);
}

TEST_F(MemoryTrayTest, AHandlerMayDropItsOwnTray) {
  std::unique_ptr<Tray> tray;
  TrayHandlers h;
  h.on_menu = [&](const std::string&) { tray.reset(); };
  auto made = host_.create(spec(), h);
  ASSERT_TRUE(made);
  tray = std::move(*made);
  EXPECT_TRUE(host_.select("zivez-azur", "quit"));
  EXPECT_FALSE(tray);
  EXPECT_TRUE(host_.published().empty());
}

TEST_F(MemoryTrayTest, RelabellingShowsTheTextAsGiven) {
  auto tray = host_.create(spec(), rec_.handlers());
  ASSERT_TRUE(tray);
  ASSERT_TRUE((*tray)->set_item_label("show", "Åpne Vedur ✓"));
  ASSERT_TRUE((*tray)->set_item_label("quit", "Quit_now"));
  EXPECT_EQ(host_.find("zivez-azur")->menu[0].label, "Åpne Vedur ✓");
  EXPECT_EQ(host_.find("zivez-azur")->menu[2].label, "Quit_now");
  EXPECT_EQ((*tray)->item_label("show"), "Åpne Vedur ✓");

  EXPECT_FALSE((*tray)->set_item_label("settings", "x"));
  EXPECT_FALSE((*tray)->set_item_label("show", std::string("\xff", 1)));
  EXPECT_EQ((*tray)->item_label("show"), "Åpne Vedur ✓");
  EXPECT_FALSE((*tray)->item_label("settings"));
}

TEST_F(MemoryTrayTest, NoHostOrARefusedRegistrationBuildsNothing) {
  host_.set_present(false);
  auto tray = host_.create(spec(), {});
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "no StatusNotifier host on the session bus");

  host_.set_present(true);
  sim::FaultPlan::global().add({.call = "RegisterStatusNotifierItem", .message = "denied"});
  tray = host_.create(spec(), {});
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "RegisterStatusNotifierItem: denied");
  EXPECT_TRUE(host_.published().empty());

  sim::FaultPlan::global().clear();
  EXPECT_TRUE(host_.create(spec(), {}));
}

TEST(TraySpecCheck, MalformedSpecsAreRefused) {
  struct Row {
    const char* name;
    void (*spoil)(TraySpec&);
    const char* names;  // the error text contains this
  };
  const Row rows[] = {
      {"empty id", [](TraySpec& s) { s.id.clear(); }, "id"},
      {"item without id", [](TraySpec& s) { s.menu.push_back(TrayMenuEntry::item("", "Extra")); },
       "Extra"},
      {"id twice", [](TraySpec& s) { s.menu.push_back(TrayMenuEntry::item("show", "Again")); },
       "show"},
      {"label not UTF-8",
       [](TraySpec& s) { s.menu[2].label = std::string("Qu\xc0\xafit", 6); }, "quit"},
      {"secondary item missing", [](TraySpec& s) { s.secondary_activate_item = "settings"; },
       "settings"},
      {"short pixel buffer", [](TraySpec& s) { s.icon->rgba.pop_back(); }, "malformed"},
      {"zero width", [](TraySpec& s) { s.icon = TrayImage{{}, 0, 3}; }, "malformed"},
  };
  ASSERT_TRUE(validate_tray_spec(spec()));
  MemoryTrayHost host;
  for (const Row& row : rows) {
    TraySpec s = spec();
    row.spoil(s);
    auto checked = validate_tray_spec(s);
    ASSERT_FALSE(checked) << row.name;
    EXPECT_NE(checked.error().find(row.names), std::string::npos) << row.name << ": " << checked.error();
    EXPECT_FALSE(host.create(s, {})) << row.name;
  }
  EXPECT_TRUE(host.published().empty());
}

}  // namespace
}  // namespace vedur::os::shell::headless
