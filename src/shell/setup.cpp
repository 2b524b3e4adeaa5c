#include "shell/setup.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "capture/clips/clip_save.h"
#include "capture/clips/clips_move.h"
#include "capture/clips/replay_session.h"
#include "capture/games/game_commands.h"
#include "capture/games/loader.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "notify/sounds.h"
#include "notify/toast.h"
#include "os/fs/data_files.h"
#include "os/fs/tree.h"
#include "os/input/shortcuts.h"
#include "os/notify/dbus_notifications.h"
#include "os/win/environment.h"
#include "os/win/files.h"
#include "os/win/window.h"
#include "shell/crash.h"
#include "shell/launch.h"
#include "shell/slots.h"
#include "shell/webview_config.h"
#include "shell/window.h"
#include "system/hotkeys.h"

namespace vedur::shell {

namespace {

constexpr const char* kBadgeTarget = "app_lib::notify::badge";
constexpr const char* kNotifyTarget = "app_lib::notify::notifications";
constexpr const char* kWebviewTarget = "app_lib::shell::webview2";
constexpr const char* kTrayTarget = "app_lib::shell::tray";

// UTF-16 that holds no unpaired surrogate, as UTF-8; none otherwise.
std::optional<std::string> strict_utf8(const std::u16string& units) {
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return core::utf16_to_utf8_lossy(units);
}

}  // namespace

std::shared_ptr<const notify::BadgeFont> load_badge_font() {
  std::string windows = "C:\\Windows";
  if (auto v = os::win::get_environment_variable(u"WINDIR")) {
    if (auto text = strict_utf8(*v)) windows = std::move(*text);
  }
  const std::string folder = windows + "\\Fonts\\";
  for (const char* name : {"arialbd.ttf", "seguisb.ttf", "segoeuib.ttf"}) {
    const std::string path = folder + name;
    auto bytes = os::win::read_whole_file(core::utf8_to_utf16_lossy(path));
    if (!bytes) continue;
    auto font = notify::BadgeFont::parse(std::move(*bytes));
    if (!font) continue;
    LOG_INFO(kBadgeTarget, "badge: loaded font {}", path);
    return *font;
  }
  LOG_WARN(kBadgeTarget, "badge: no Windows system font found — digits will be omitted");
  return nullptr;
}

bool decide_clear_disk_cache(const os::shell::Paths& paths, const std::string& version) {
  auto dir = paths.app_config_dir();
  if (!dir) {
    LOG_WARN(kWebviewTarget, "[Startup] no config dir — webview cache kept as-is");
    return false;
  }
  const auto marker = *dir / kVersionMarker;
  std::string previous = "<unknown>";
  // The marker holds a version: a larger file is none of the program's and is not read.
  if (auto text = os::fs::read_small_file(marker, kLargestVersionMarker, "version marker this program writes");
      text && core::valid_utf8(*text)) {
    previous = std::string(core::trim_unicode_space(*text));
    if (previous == version) return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (!ec) {
    // A failure to write goes unsaid (the cache is cleared again at the next start), but not
    // what the marker's name was found taken by: that is left alone and told.
    auto written = os::fs::write_file_replacing(marker, version);
    if (!written && written.error().in_the_way) {
      LOG_WARN(kWebviewTarget, "[Startup] the version marker is not written: {}", written.error().text);
    }
  }
  LOG_INFO(kWebviewTarget,
           "[Startup] first launch on {} (was {}) — clearing the webview disk cache once", version,
           previous);
  return true;
}

Result<std::shared_ptr<os::shell::Tray>> build_tray(const os::shell::AppHandle& app,
                                                    const os::shell::TrayFactory& factory) {
  using os::shell::TrayMenuEntry;
  os::shell::TraySpec spec;
  spec.id = kTrayId;
  spec.title = "Vedur";
  spec.menu = {TrayMenuEntry::item(kTrayShowItem, "Open Vedur"), TrayMenuEntry::separator(),
               TrayMenuEntry::item(kTrayQuitItem, "Quit")};
  spec.menu_on_left_click = false;
  // The desktop's secondary activation of the icon (where it reports no clicks) shows the window.
  spec.secondary_activate_item = kTrayShowItem;
  if (const auto& icon = app.context().default_window_icon) {
    const auto px = icon->pixels();
    spec.icon = os::shell::TrayImage{std::vector<uint8_t>(px.begin(), px.end()), icon->width, icon->height};
  } else {
    LOG_WARN(kTrayTarget, "[Startup] no default window icon — tray falls back to the system default");
  }
  if (auto dir = app.paths().runtime_dir()) spec.image_dir = *dir;
  if (!factory) return Err("no tray on this desktop");
  os::shell::TrayHandlers handlers;
  handlers.on_menu = [app](const std::string& id) { on_tray_menu_event(app, id); };
  handlers.on_icon = [app](const os::shell::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  auto tray = factory(spec, std::move(handlers));
  if (!tray) return tl::unexpected(tray.error());
  return std::shared_ptr<os::shell::Tray>(std::move(*tray));
}

std::shared_ptr<const notify::ActivationHooks> toast_activation_hooks() {
  static const auto* hooks = new std::shared_ptr<const notify::ActivationHooks>(
      std::make_shared<const notify::ActivationHooks>(notify::ActivationHooks{
          [](const os::shell::AppHandle& app) { show_main_window(app); },
          [](const os::shell::AppHandle& app, std::string url) { launch::emit_launch_url(app, std::move(url)); }}));
  return *hooks;
}

void start_notification_identity(const os::shell::AppHandle& app) {
  // Where toasts go is settled first (the notification server may take a moment to answer),
  // off the event loop, on the identity's thread.
  auto host = app.state<ToastHost>();
  const bool desktop = host && host->desktop;
  const char* forced = std::getenv("VEDUR_TOASTS");
  // The thread holds the application's lease, not the application: one that ends before the
  // thread is done is let go of at once (release_toast_activator at the exit).
  auto lease = notify::open_toast_activator_lease(notify::ActivationTarget{app, toast_activation_hooks()});
  auto thread = core::Thread::spawn("", [lease = std::move(lease), desktop,
                                         setting = std::string(forced ? forced : "")]() mutable {
    LOG_INFO(kNotifyTarget, "Notifications: toasts go to {}", os::notify::select_toast_backend(setting, desktop));
    notify::register_notification_identity(std::move(lease));
  });
  if (thread) {
    thread->detach();
  } else {
    LOG_WARN(kNotifyTarget, "Notifications: identity thread could not start — toasts stay on protocol activation");
  }
}

Status setup_app(const os::shell::AppHandle& app) {
  const std::string version = app.context().package.version.to_string();
  LOG_INFO("app_lib", "[Startup] Vedur v{} ready (pid {})", version, ::getpid());
  if (auto dir = app.paths().app_log_dir()) {
    LOG_INFO("app_lib", "[Startup] Log file: {}", (*dir / "vedur.log").string());
  }

  apply_window_rounding(app, true);

  auto host = app.state<TrayHost>();
  auto tray = build_tray(app, host ? host->factory : os::shell::TrayFactory{});
  if (tray) {
    if (auto items = app.state<TrayItems>()) items->tray = std::move(*tray);
    tray_built.store(true);
  } else {
    LOG_ERROR(kTrayTarget, "[Startup] tray icon unavailable ({}) — closing the window will quit", tray.error());
    (void)append_crash_log(fmt::format("tray icon unavailable: {}", tray.error()));
  }

  start_notification_identity(app);

  if (const auto& icon = app.context().default_window_icon) {
    const auto px = icon->pixels();
    notify::store_base_tray_icon({std::vector<uint8_t>(px.begin(), px.end()), icon->width, icon->height});
  } else {
    LOG_WARN(kBadgeTarget, "badge: no default window icon — tray badge disabled");
  }
  notify::store_badge_font(load_badge_font());

  const bool clear_disk_cache = decide_clear_disk_cache(app.paths(), version);

  if (auto main = app.window(kMainWindow)) {
    auto opener = system_opener();
    auto dispatched = main->with_web_view([&](os::shell::WebView& view) {
      configure_webview(view, clear_disk_cache, opener);
    });
    if (!dispatched) {
      LOG_ERROR(kWebviewTarget,
                "[Startup] with_webview dispatch failed: {} — mic/cam auto-grant, external-link "
                "routing, echo exclusion and cache clear skipped",
                dispatched.error());
    }
  }

  // The clip save reports to this application, posts its toast, plays the cue and reads the
  // window in front; both clip binds (the raw-input listener and the system-wide shortcut) ask
  // it for a clip.
  auto toast = [](capture::clips::ClipToast t) {
    notify::post_toast(std::move(t.title), std::move(t.body), std::move(t.context), std::move(t.icon_data),
                       std::move(t.icon_key), std::move(t.tag), t.suppress_popup, t.count);
  };
  auto front_window = []() -> std::optional<os::win::Hwnd> {
    const os::win::Hwnd front = os::win::GetForegroundWindow();
    if (front == os::win::Hwnd{}) return std::nullopt;
    return front;
  };
  auto detect_game = [app] { return capture::games::detect_running_game(app); };
  capture::clips::wire_clip_save(app, detect_game, toast, [] { notify::play_clip_cue(); }, front_window);
  // A clips folder move that the last run left unfinished (a crash, a kill) is settled first, and
  // the files of saves it cut short go.
  capture::clips::tidy_clips_folder_at_start(capture::clips::app_data_dir_fn(app));
  // The replay supervisor's game detection and games-database loader.
  capture::clips::ReplayControl::global()->set_game_detection(
      [] { return capture::games::scan_running_games(); },
      [](const std::filesystem::path& app_data) { capture::games::start_games_db_loader(app_data); });
  system::set_clip_request([](const os::shell::AppHandle&, std::string_view source) {
    capture::clips::on_clip_shortcut(source);
  });
  os::input::SystemShortcuts::global().install(app, &system::on_clip_shortcut);

  setup_complete.store(true);
  LOG_INFO("app_lib", "[Startup] setup complete — handing off to the webview");
  return Ok();
}

}  // namespace vedur::shell
