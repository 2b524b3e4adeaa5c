// The program's window and tray on the headless backend, in this process: what the setup hook
// builds, what closing the window does, the tray's menu and clicks, the page's commands for
// labels and corners, and the main view's configuration.
#include <gtest/gtest.h>

#include <fstream>

#include "capture/platform/wasapi_activate.h"
#include "context/app_context.h"
#include "notify/badge_resources.h"
#include "os/shell/headless/memory_tray.h"
#include "os/sim/fault_plan.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"
#include "shell/setup.h"
#include "shell/slots.h"
#include "shell/window.h"
#include "shell/window_debouncer.h"
#include "shell_app.h"
#include "support/quiet.h"

using namespace vedur;
using namespace vedur::testing;
using nlohmann::json;
using os::shell::headless::MemoryTrayHost;

namespace {

std::string window_rejection(const json& reply) {
  EXPECT_EQ(reply["type"], "reject") << reply.dump();
  return reply.value("error", json("")).get<std::string>();
}

// The positions of `parts` in `text`, each searched after the previous one; fails on a missing
// part.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t pos = 0;
  for (const auto& p : parts) {
    size_t at = text.find(p, pos);
    ASSERT_NE(at, std::string::npos) << "missing (in order): " << p << "\n---\n" << text;
    pos = at + p.size();
  }
}

bool visible(ShellApp& a) {
  auto w = a.main_window();
  return a.on_loop([w] { return w->state().visible; });
}

struct MachineReset {
  MachineReset() {
    os::sim::World::global().load(os::sim::default_desktop());
    os::sim::FaultPlan::global().clear();
  }
  ~MachineReset() {
    os::sim::FaultPlan::global().clear();
    os::sim::World::global().load(os::sim::default_desktop());
  }
};

}  // namespace

TEST(ShellWindow, SetupBuildsTheTrayRoundsTheWindowAndConfiguresTheViewOncePerVersion) {
  MachineReset machine;
  VedurHome home;
  const auto context = context::generated_context(context::AssetTable{});
  {
    ShellApp a(home);
    EXPECT_TRUE(shell::tray_built.load());
    auto tray = MemoryTrayHost::global().find(shell::kTrayId);
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->title, "Vedur");
    ASSERT_EQ(tray->menu.size(), 3u);
    EXPECT_EQ(tray->menu[0].id, "show");
    EXPECT_EQ(tray->menu[0].label, "Open Vedur");
    EXPECT_EQ(tray->menu[1].kind, os::shell::TrayMenuEntry::Kind::Separator);
    EXPECT_EQ(tray->menu[2].id, "quit");
    EXPECT_EQ(tray->menu[2].label, "Quit");
    EXPECT_EQ(tray->secondary_activate_item, "show");
    if (const auto& icon = context.default_window_icon) {
      ASSERT_TRUE(tray->icon);
      const auto px = icon->pixels();
      EXPECT_EQ(tray->icon->rgba, std::vector<uint8_t>(px.begin(), px.end()));
      EXPECT_EQ(tray->icon->width, icon->width);
      ASSERT_TRUE(notify::base_tray_icon());
      EXPECT_EQ(notify::base_tray_icon()->rgba, tray->icon->rgba);
    } else {
      EXPECT_FALSE(tray->icon);
      EXPECT_FALSE(notify::base_tray_icon());
    }
    ASSERT_TRUE(notify::badge_font());
    EXPECT_EQ(notify::badge_font()->family(), "DejaVu Sans");

    auto w = a.main_window();
    EXPECT_TRUE(a.on_loop([w] { return w->state().rounded; }));
    auto view = a.main_view();
    ASSERT_TRUE(view);
    const auto s = a.on_loop([view] { return view->settings(); });
    EXPECT_FALSE(s.accelerator_keys);
    EXPECT_FALSE(s.inspector);
    EXPECT_TRUE(s.permission_handler);
    EXPECT_TRUE(s.new_window_handler);
    EXPECT_EQ(s.disk_cache_clears, 1u) << "first start: no marker";
    EXPECT_EQ(capture::platform::webview2_browser_pid().load(), 6240u);
  }
  std::string log = slurp(home.log_file());
  std::vector<std::string> lines = {
      fmt::format("[Startup] Vedur v{} ready (pid {})", context.package.version.to_string(), ::getpid()),
      "[Startup] Log file: "};
  if (!context.default_window_icon) {
    lines.push_back("[app_lib::shell::tray][WARN] [Startup] no default window icon — tray falls back to the system default");
    lines.push_back("[app_lib::notify::badge][WARN] badge: no default window icon — tray badge disabled");
  }
  lines.push_back("[app_lib::notify::badge][INFO] badge: loaded font C:\\Windows\\Fonts\\arialbd.ttf");
  lines.push_back(fmt::format("[Startup] first launch on {} (was <unknown>) — clearing the webview disk cache once",
                              context.package.version.to_string()));
  lines.push_back("WebView2 browser PID = 6240 (used for screen-share audio exclusion)");
  lines.push_back("WebView2: browser accelerator keys disabled");
  lines.push_back("[Startup] setup complete — handing off to the webview");
  expect_in_order(log, lines);
  EXPECT_EQ(slurp(home.root / "config" / "com.vedur.desktop" / "last-version"), context.package.version.to_string());

  // The next start of the same version keeps the cache.
  ShellApp again(home);
  auto view = again.main_view();
  EXPECT_EQ(again.on_loop([view] { return view->settings().disk_cache_clears; }), 0u);
}

// The notification identity's start-up thread may still be on its way when the application
// ends (a loaded machine, an exit at once): the ended application is let go of all the same, so
// the next one starts in this process (the single-instance lock went with the first).
TEST(ShellWindow, AnApplicationThatEndsBeforeItsToastActivatorRegisteredIsLetGoOf) {
  MachineReset machine;
  VedurHome home;
  {
    // The identity's thread is held up in its first call until the application has ended.
    os::sim::FaultPlan::global().add({.call = "SetCurrentProcessExplicitAppUserModelID", .kind = os::sim::FaultKind::Hang});
    ShellApp a(home);
    ASSERT_TRUE(a.started());
    a.app().exit(0);
    EXPECT_EQ(a.wait_exit(), 0);
  }
  os::sim::FaultPlan::global().clear();  // the held-up thread goes on
  ShellApp again(home);
  ASSERT_TRUE(again.started());
  EXPECT_EQ(value(again.client().call("take_launch_url")), nullptr);
  const std::string log = again.log();
  EXPECT_EQ(log.find("single instance"), std::string::npos) << log;
}

TEST(ShellWindow, CloseHidesToTheTrayOrQuits) {
  MachineReset machine;
  struct Case {
    const char* name;
    bool tray_host;
    bool close_to_tray;
    bool hides;
  };
  const Case cases[] = {
      {"tray and close_to_tray (the default)", true, true, true},
      {"set_close_to_tray false", true, false, false},
      {"no tray host: the tray failed", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VedurHome home;
    ShellApp a(home, c.tray_host);
    EXPECT_EQ(shell::tray_built.load(), c.tray_host);
    if (!c.close_to_tray) {
      EXPECT_EQ(value(a.client().call("set_close_to_tray", {{"enabled", false}})), nullptr);
    }
    const fs::path state_file = home.root / "config" / "com.vedur.desktop" / ".window-state.json";
    fs::remove(state_file);
    // A close is a request: the op is answered once the window's handler has run, with the
    // window hidden to the tray, or let go.
    const json closed = value(a.client().op("window", {{"action", "close"}}));
    if (c.hides) {
      EXPECT_EQ(closed["visible"], false) << closed.dump();
      EXPECT_TRUE(a.client().event("window-visibility-changed"));
      EXPECT_FALSE(visible(a));
      EXPECT_TRUE(fs::exists(state_file)) << "saved at once";
      EXPECT_EQ(value(a.client().call("get_system_idle_ms")).is_number(), true) << "still running";
    } else {
      EXPECT_EQ(closed, (json{{"label", "main"}, {"closed", true}}));
      EXPECT_EQ(a.wait_exit(), 0);
      EXPECT_TRUE(fs::exists(state_file)) << "saved at once";
      expect_in_order(a.log(), {"[app_lib::shell::window][INFO] [Exit] window closed — quitting",
                                "[Exit] exit requested", "[Exit] shutting down"});
    }
    const std::string crash = slurp(home.crash_log());
    if (!c.tray_host) {
      EXPECT_NE(a.log().find("[app_lib::shell::tray][ERROR] [Startup] tray icon unavailable ("),
                std::string::npos);
      EXPECT_NE(crash.find("] tray icon unavailable: "), std::string::npos) << crash;
      EXPECT_FALSE(MemoryTrayHost::global().find(shell::kTrayId));
    } else {
      EXPECT_EQ(crash, "");
    }
  }
}

TEST(ShellWindow, TrayClicksAndMenuItems) {
  MachineReset machine;
  VedurHome home;
  ShellApp a(home);
  auto hide = [&] {
    auto w = a.main_window();
    a.on_loop([w] { (void)w->hide(); });
    ASSERT_FALSE(visible(a));
    (void)a.client().events_so_far("window-visibility-changed");
  };
  using os::shell::TrayIconEvent;
  hide();
  a.on_loop([] {
    MemoryTrayHost::global().icon_event(shell::kTrayId, {TrayIconEvent::Kind::Click, os::shell::TrayButton::Left,
                                                         os::shell::TrayButtonState::Down});
  });
  EXPECT_FALSE(visible(a)) << "the press alone does nothing";
  a.on_loop([] {
    MemoryTrayHost::global().icon_event(shell::kTrayId, {TrayIconEvent::Kind::Click, os::shell::TrayButton::Left,
                                                         os::shell::TrayButtonState::Up});
  });
  EXPECT_TRUE(visible(a));
  EXPECT_TRUE(a.client().event("window-visibility-changed"));

  hide();
  EXPECT_TRUE(a.on_loop([] { return MemoryTrayHost::global().secondary_activate(shell::kTrayId); }));
  EXPECT_TRUE(visible(a)) << "the desktop's secondary activation shows the window";

  hide();
  EXPECT_TRUE(a.on_loop([] { return MemoryTrayHost::global().select(shell::kTrayId, "show"); }));
  EXPECT_TRUE(visible(a));

  EXPECT_TRUE(a.on_loop([] { return MemoryTrayHost::global().select(shell::kTrayId, "quit"); }));
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(a.log().find("[Exit] window closed"), std::string::npos);
}

TEST(ShellWindow, PageCommandsRelabelTheTrayAndSetTheCorners) {
  MachineReset machine;
  VedurHome home;
  ShellApp a(home);
  const json labels = {{"open", "Öffnen ✓"}, {"quit", "Beenden"}, {"settings", "S"},
                       {"edit", "E"},        {"view", "V"},        {"window", "W"}};
  EXPECT_EQ(value(a.client().call("set_shell_labels", {{"labels", labels}})), nullptr);
  auto tray = MemoryTrayHost::global().find(shell::kTrayId);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->menu[0].label, "Öffnen ✓");
  EXPECT_EQ(tray->menu[2].label, "Beenden");

  json partial = labels;
  partial.erase("view");
  partial["open"] = "changed";
  EXPECT_EQ(window_rejection(a.client().call("set_shell_labels", {{"labels", partial}})),
            "invalid args `labels` for command `set_shell_labels`: missing field `view`");
  EXPECT_EQ(MemoryTrayHost::global().find(shell::kTrayId)->menu[0].label, "Öffnen ✓") << "nothing changed";

  // The same six texts as an array in their order.
  EXPECT_EQ(value(a.client().call("set_shell_labels", {{"labels", {"Open", "Quit", "S", "E", "V", "W"}}})), nullptr);
  EXPECT_EQ(MemoryTrayHost::global().find(shell::kTrayId)->menu[0].label, "Open");
  EXPECT_EQ(MemoryTrayHost::global().find(shell::kTrayId)->menu[2].label, "Quit");

  auto w = a.main_window();
  EXPECT_EQ(value(a.client().call("set_window_rounded", {{"rounded", false}})), nullptr);
  EXPECT_FALSE(a.on_loop([w] { return w->state().rounded; }));
  EXPECT_EQ(value(a.client().call("set_window_rounded", {{"rounded", true}})), nullptr);
  EXPECT_TRUE(a.on_loop([w] { return w->state().rounded; }));
}

TEST(ShellWindow, WithoutATrayRelabellingAnswersNullAndLogsNothing) {
  MachineReset machine;
  VedurHome home;
  ShellApp a(home, false);
  const json labels = {{"open", "O"}, {"quit", "Q"}, {"settings", "S"}, {"edit", "E"}, {"view", "V"}, {"window", "W"}};
  EXPECT_EQ(value(a.client().call("set_shell_labels", {{"labels", labels}})), nullptr);
  EXPECT_EQ(a.log().find("[Tray] relabel failed"), std::string::npos);
}

TEST(ShellWindow, AViewThatCannotBeReachedKeepsItsDefaults) {
  MachineReset machine;
  os::sim::FaultPlan::global().add({.call = "WebView::WithWebView", .message = "view gone"});
  VedurHome home;
  ShellApp a(home);
  os::sim::FaultPlan::global().clear();
  auto view = a.main_view();
  const auto s = a.on_loop([view] { return view->settings(); });
  EXPECT_TRUE(s.accelerator_keys);
  EXPECT_FALSE(s.permission_handler);
  EXPECT_FALSE(s.new_window_handler);
  EXPECT_EQ(s.disk_cache_clears, 0u);
  EXPECT_NE(a.log().find("[app_lib::shell::webview2][ERROR] [Startup] with_webview dispatch failed: view gone "
                         "(0x80004005) — mic/cam auto-grant, external-link routing, echo exclusion and "
                         "cache clear skipped"),
            std::string::npos)
      << a.log();
  EXPECT_NE(a.log().find("[Startup] setup complete"), std::string::npos);
}

TEST(ShellWindow, WebLinksOpenThroughTheDesktopsHandlerWithTheirExactText) {
  MachineReset machine;
  VedurHome home;
  // A stand-in for the desktop's handler on PATH that records its arguments, one a line.
  const fs::path bin = home.root / "bin";
  fs::create_directories(bin);
  const fs::path record = home.root / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string() << "'; done\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  {
    ShellApp a(home);
    auto view = a.main_view();
    for (const char* uri : {"HTTPS://caps.example", "mailto:a@example.com", "vedur://invite/1", "about:blank",
                            "https://example.com/a b?c=$(id);d", "http://plain.example/"}) {
      EXPECT_TRUE(a.on_loop([view, uri] { return view->request_new_window({uri, "", true}); })) << uri;
    }
    EXPECT_TRUE(test::eventually([&] {
      const std::string so_far = slurp(record);
      return so_far.find("plain") != std::string::npos && so_far.find("example.com") != std::string::npos;
    }));
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  // Each opened by its own start of the handler, so the order of the two may vary.
  const std::string opened = slurp(record);
  EXPECT_NE(opened.find("https://example.com/a b?c=$(id);d\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("http://plain.example/\n"), std::string::npos) << opened;
  EXPECT_EQ(opened.size(), std::string("https://example.com/a b?c=$(id);d\nhttp://plain.example/\n").size()) << opened;
}

TEST(ShellWindow, MovesAreSavedOnceASecondAfterTheLastAndNotWhileMinimized) {
  MachineReset machine;
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), false);
  shell::set_window_state_clock(&clock);
  VedurHome home;
  {
    ShellApp a(home);
    const fs::path state_file = home.root / "config" / "com.vedur.desktop" / ".window-state.json";
    fs::remove(state_file);
    auto w = a.main_window();
    auto move_to = [&](double x) {
      a.on_loop([&a, w, x] {
        (void)w->set_position(x, 50);
        os::shell::WindowEvent moved{os::shell::WindowEventKind::Moved};
        shell::on_main_window_event(a.app(), *w, moved);
      });
      // The debouncer has taken the notice (and started its quiet time at this instant) once
      // the program's threads are asleep again.
      ASSERT_TRUE(test::settle());
    };
    // Moves the clock on and lets every thread do what falls due.
    auto advance = [&](core::Duration d) {
      clock.advance(d);
      ASSERT_TRUE(test::settle());
    };
    auto saved_x = [&]() -> std::optional<int64_t> {
      if (!fs::exists(state_file)) return std::nullopt;
      return json::parse(slurp(state_file))["main"]["x"].get<int64_t>();
    };
    for (int i = 0; i < 20; ++i) {
      move_to(100 + i);
      advance(std::chrono::milliseconds(100));
    }
    advance(std::chrono::milliseconds(800));
    EXPECT_FALSE(fs::exists(state_file)) << "0.9 s after the last move";
    advance(std::chrono::milliseconds(100));
    EXPECT_EQ(saved_x(), 119);
    fs::remove(state_file);
    advance(std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(state_file)) << "one save per burst";

    // Minimized when the save comes due: not saved; a close request still saves.
    move_to(300);
    a.on_loop([w] { (void)w->minimize(); });
    advance(std::chrono::seconds(1));
    EXPECT_FALSE(fs::exists(state_file));
    // A close is a request, answered once the window's handler has run.
    value(a.client().op("window", {{"action", "close"}}));
    EXPECT_TRUE(test::eventually([&] { return fs::exists(state_file); }));
  }
  shell::set_window_state_clock(nullptr);
}
