// The GTK tray seen from a notification-area host on the session bus: the host peer
// (tests/peers/sni_host) reads what the item publishes over the StatusNotifierItem and dbusmenu
// protocols and plays the user. Each test runs in its own dbus-run-session and Xvfb.

#include <gtest/gtest.h>

#ifndef VEDUR_NO_GTK_TRAY

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "os/shell/gtk/tray.h"
#include "sni_host.h"
#include "support/wait.h"

namespace vedur::os::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A picture no two rows or columns of which are alike, with varying alpha.
TrayImage test_icon(uint32_t width, uint32_t height, uint8_t seed) {
  TrayImage image{std::vector<uint8_t>(size_t(width) * height * 4), width, height};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.rgba[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(x * 13 + seed);
      p[1] = uint8_t(y * 29 + seed);
      p[2] = uint8_t((x ^ y) * 7);
      p[3] = uint8_t(255 - (x + y) * 3);
    }
  }
  return image;
}

class GtkTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start in the test's session
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    char pattern[] = "/tmp/vedur-tray-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    tray_.reset();
    pump_for(50ms);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  TraySpec spec() const {
    TraySpec s;
    s.id = "zivez-azur";
    s.title = "Vedur";
    s.menu = {TrayMenuEntry::item("show", "Open Vedur"), TrayMenuEntry::separator(),
              TrayMenuEntry::item("quit", "Quit")};
    s.icon = test_icon(24, 20, 5);
    s.image_dir = dir_ / "tray";
    s.secondary_activate_item = "show";
    return s;
  }

  TrayHandlers recording_handlers() {
    TrayHandlers h;
    h.on_menu = [this](const std::string& id) { selected_.push_back(id); };
    return h;
  }

  std::unique_ptr<peers::SniHost> start_host(bool host_registered = true) {
    std::string error;
    auto host = peers::SniHost::start({host_registered}, &error);
    EXPECT_TRUE(host) << error;
    return host;
  }

  // Builds the tray and waits for it to register with `host`.
  void build(peers::SniHost& host, const TraySpec& s) {
    auto tray = gtk::make_tray(s, recording_handlers());
    ASSERT_TRUE(tray) << tray.error();
    tray_ = std::move(*tray);
    ASSERT_TRUE(pump_until([&] { return !host.items().empty(); })) << "the item never registered";
  }

  // Turns this thread's GLib loop (the tray's) until `done` or the time is up.
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = test::kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  static void pump_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    pump_until([&] { return std::chrono::steady_clock::now() > end; }, span + 1s);
  }

  // Runs a blocking peer call on another thread while the tray's loop keeps answering.
  template <class F>
  static auto pumped(F f) {
    auto future = std::async(std::launch::async, std::move(f));
    pump_until([&] { return future.wait_for(0s) == std::future_status::ready; });
    return future.get();
  }

  static std::vector<peers::SniMenuEntry> menu_of(peers::SniHost& host) {
    std::string error;
    auto menu = pumped([&] { return host.read_menu(&error); });
    EXPECT_TRUE(menu) << error;
    return menu.value_or(std::vector<peers::SniMenuEntry>{});
  }

  static std::vector<std::string> labels_of(peers::SniHost& host) {
    std::vector<std::string> out;
    for (const auto& e : menu_of(host)) out.push_back(e.type == "separator" ? "--" : e.label);
    return out;
  }

  static int32_t menu_id(peers::SniHost& host, const std::string& label) {
    for (const auto& e : menu_of(host)) {
      if (e.label == label) return e.id;
    }
    ADD_FAILURE() << "no menu entry " << label;
    return -1;
  }

  fs::path dir_;
  std::unique_ptr<Tray> tray_;
  std::vector<std::string> selected_;
};

TEST_F(GtkTrayTest, HostSeesIdTitleIconAndMenu) {
  auto host = start_host();
  ASSERT_TRUE(host);
  const TraySpec s = spec();
  build(*host, s);

  std::string error;
  auto item = pumped([&] { return host->read_item(&error); });
  ASSERT_TRUE(item) << error;
  EXPECT_EQ(item->id, "zivez-azur");
  EXPECT_EQ(item->title, "Vedur");
  EXPECT_EQ(item->status, "Active");
  // The image lies in the folder given, as a PNG the host reads back pixel for pixel.
  EXPECT_EQ(fs::path(item->icon_theme_path), s.image_dir);
  auto icon = pumped([&] { return host->read_icon(&error); });
  ASSERT_TRUE(icon) << error;
  EXPECT_EQ(icon->width, 24u);
  EXPECT_EQ(icon->height, 20u);
  EXPECT_EQ(icon->rgba, s.icon->rgba);

  auto menu = menu_of(*host);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].label, "Open Vedur");
  EXPECT_EQ(menu[1].type, "separator");
  EXPECT_EQ(menu[2].label, "Quit");
  for (const auto& e : menu) EXPECT_TRUE(e.visible && e.enabled) << e.label;
}

TEST_F(GtkTrayTest, RelabelledItemsReachTheHostVerbatim) {
  auto host = start_host();
  ASSERT_TRUE(host);
  build(*host, spec());

  struct Row {
    std::string open, quit;
  };
  const std::vector<Row> rows = {
      {"Åpne Vedur", "Avslutt"},
      {"Открыть — 開く ✓", "終了 🚪"},
      {"Open_Vedur", "Quit__now"},  // underscores are text, not access keys
      {"Open Vedur", "Quit"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(tray_->set_item_label("show", row.open));
    ASSERT_TRUE(tray_->set_item_label("quit", row.quit));
    EXPECT_EQ(tray_->item_label("show"), row.open);
    EXPECT_EQ(tray_->item_label("quit"), row.quit);
    const std::vector<std::string> want = {row.open, "--", row.quit};
    std::vector<std::string> seen;
    pump_until([&] { return (seen = labels_of(*host)) == want; });
    EXPECT_EQ(seen, want) << row.open;
  }
}

TEST_F(GtkTrayTest, RefusedRelabellingChangesNothing) {
  auto host = start_host();
  ASSERT_TRUE(host);
  build(*host, spec());

  auto unknown = tray_->set_item_label("settings", "Settings");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("settings"), std::string::npos) << unknown.error();
  EXPECT_FALSE(tray_->set_item_label("show", std::string("Open \xC3(", 7)));
  EXPECT_FALSE(tray_->item_label("settings"));
  EXPECT_EQ(tray_->item_label("show"), "Open Vedur");
  pump_for(100ms);
  EXPECT_EQ(labels_of(*host), (std::vector<std::string>{"Open Vedur", "--", "Quit"}));
}

TEST_F(GtkTrayTest, MenuClicksAndSecondaryActivationReportTheItems) {
  auto host = start_host();
  ASSERT_TRUE(host);
  build(*host, spec());

  std::string error;
  const int32_t quit = menu_id(*host, "Quit");
  ASSERT_TRUE(pumped([&] { return host->click(quit, &error); })) << error;
  ASSERT_TRUE(pump_until([&] { return selected_.size() == 1; }));
  EXPECT_EQ(selected_.back(), "quit");

  const int32_t show = menu_id(*host, "Open Vedur");
  ASSERT_TRUE(pumped([&] { return host->click(show, &error); })) << error;
  ASSERT_TRUE(pump_until([&] { return selected_.size() == 2; }));
  EXPECT_EQ(selected_.back(), "show");

  // The host's secondary activation (a middle click) selects the item the spec names.
  ASSERT_TRUE(pumped([&] { return host->secondary_activate(&error); })) << error;
  ASSERT_TRUE(pump_until([&] { return selected_.size() == 3; }));
  EXPECT_EQ(selected_.back(), "show");
  pump_for(100ms);
  EXPECT_EQ(selected_.size(), 3u);
}

TEST_F(GtkTrayTest, ANewImageReplacesTheOldFile) {
  auto host = start_host();
  ASSERT_TRUE(host);
  build(*host, spec());
  std::string error;
  const auto first = pumped([&] { return host->read_item(&error); });
  ASSERT_TRUE(first) << error;

  const TrayImage next = test_icon(32, 32, 99);
  ASSERT_TRUE(tray_->set_icon(next));
  std::optional<peers::SniImage> seen;
  pump_until(
      [&] {
        seen = pumped([&] { return host->read_icon(&error); });
        return seen && seen->rgba == next.rgba;
      });
  ASSERT_TRUE(seen) << error;
  EXPECT_EQ(seen->width, 32u);
  EXPECT_EQ(seen->rgba, next.rgba);
  EXPECT_FALSE(fs::exists(fs::path(first->icon_theme_path) / (first->icon_name + ".png")));

  EXPECT_FALSE(tray_->set_icon(TrayImage{std::vector<uint8_t>(10), 2, 2}));
  tray_.reset();
  EXPECT_TRUE(fs::is_empty(dir_ / "tray")) << "the image outlived the tray";
}

// A host that refuses the icon at first (as the indicator library, hearing of the host before its
// own bus connection is ready, never offers it) still gets it, as it stands by then.
TEST_F(GtkTrayTest, AnIconTheHostDidNotTakeIsOfferedAgainAsItStandsNow) {
  std::string error;
  auto host = peers::SniHost::start({.host_registered = true, .refused_registrations = 1}, &error);
  ASSERT_TRUE(host) << error;
  auto tray = gtk::make_tray(spec(), recording_handlers());
  ASSERT_TRUE(tray) << tray.error();
  tray_ = std::move(*tray);
  const TrayImage next = test_icon(32, 32, 99);
  ASSERT_TRUE(tray_->set_icon(next));
  ASSERT_TRUE(tray_->set_item_label("quit", "Avslutt"));
  ASSERT_TRUE(pump_until([&] { return !host->items().empty(); })) << "the icon was never offered again";

  const auto item = pumped([&] { return host->read_item(&error); });
  ASSERT_TRUE(item) << error;
  EXPECT_EQ(item->id, "zivez-azur");
  EXPECT_EQ(item->title, "Vedur");
  EXPECT_EQ(item->status, "Active");
  const auto icon = pumped([&] { return host->read_icon(&error); });
  ASSERT_TRUE(icon) << error;
  EXPECT_EQ(icon->rgba, next.rgba);
  EXPECT_EQ(labels_of(*host), (std::vector<std::string>{"Open Vedur", "--", "Avslutt"}));
  const int32_t quit = menu_id(*host, "Avslutt");
  ASSERT_TRUE(pumped([&] { return host->click(quit, &error); })) << error;
  ASSERT_TRUE(pump_until([&] { return !selected_.empty(); }));
  EXPECT_EQ(selected_, std::vector<std::string>{"quit"});
  // Taken once: the tray stops offering it (its next look would have come 6 s after the last).
  pump_for(6500ms);
  EXPECT_EQ(host->items().size(), 1u);
}

TEST_F(GtkTrayTest, WithoutAHostNothingIsBuilt) {
  struct Row {
    const char* name;
    bool watcher;          // a watcher owns its name on the bus
    bool host_registered;  // and reports a host
  };
  for (const Row& row : {Row{"no watcher", false, false}, Row{"watcher without host", true, false}}) {
    std::unique_ptr<peers::SniHost> host;
    if (row.watcher) {
      host = start_host(row.host_registered);
      ASSERT_TRUE(host) << row.name;
    }
    auto tray = gtk::make_tray(spec(), recording_handlers());
    ASSERT_FALSE(tray) << row.name;
    EXPECT_EQ(tray.error(), "no StatusNotifier host on the session bus") << row.name;
    EXPECT_FALSE(fs::exists(dir_ / "tray" / "zivez-azur-1.png")) << row.name;
    if (host) {
      pump_for(200ms);
      EXPECT_TRUE(host->items().empty()) << row.name;
    }
  }
}

TEST_F(GtkTrayTest, MalformedSpecsAreRefusedBeforeTheHostIsAsked) {
  auto host = start_host();
  ASSERT_TRUE(host);
  TraySpec no_dir = spec();
  no_dir.image_dir.clear();
  auto tray = gtk::make_tray(no_dir, {});
  ASSERT_FALSE(tray);
  TraySpec duplicate = spec();
  duplicate.menu.push_back(TrayMenuEntry::item("quit", "Quit again"));
  tray = gtk::make_tray(duplicate, {});
  ASSERT_FALSE(tray);
  EXPECT_NE(tray.error().find("quit"), std::string::npos) << tray.error();
  pump_for(200ms);
  EXPECT_TRUE(host->items().empty());
}

}  // namespace
}  // namespace vedur::os::shell

#else

TEST(GtkTray, NotBuilt) { GTEST_SKIP() << "built without libayatana-appindicator3"; }

#endif
