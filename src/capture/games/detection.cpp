#include "capture/games/detection.h"

#include <cstring>

#include <fmt/format.h>

#include "capture/games/normalize.h"
#include "capture/platform/icons.h"
#include "capture/platform/process.h"
#include "core/text.h"
#include "os/win/process.h"
#include "os/win/window.h"

namespace vedur::capture::games {

namespace win = os::win;

namespace {

// What a window-based answer is built from.
struct WindowAnswer {
  const GameWindow* window = nullptr;
  std::string name;
  std::optional<std::string> app_id;
  std::optional<std::string> icon;
};

WindowAnswer answer_from_entry(const GameWindow& w, const GameEntry& e) {
  return {&w, e.name, e.id, e.icon_hash};
}

platform::DetectedGame build_window_answer(WindowAnswer a) {
  platform::DetectedGame g;
  if (!a.app_id) {
    // The icon is read with no lock of detection held; it keeps its own cache by name.
    g.icon_url = platform::window_process_icon(a.window->hwnd, a.window->exe_name);
  }
  g.target_id = fmt::format("hwnd:{}", win::value(a.window->hwnd));
  g.name = std::move(a.name);
  g.exe = a.window->exe_name;
  g.app_id = std::move(a.app_id);
  g.icon = std::move(a.icon);
  return g;
}

// The install-folder match of one window the database does not know.
std::optional<WindowAnswer> match_install_folder(const GameWindow& w, const GamesDb& db,
                                                 LauncherScanCache& launchers) {
  std::optional<std::string> title = launchers.installed_title_for(w.exe_path);
  if (!title) return std::nullopt;
  WindowAnswer a{&w, std::move(*title), std::nullopt, std::nullopt};
  if (auto it = db.by_name.find(normalize_game_name(a.name)); it != db.by_name.end()) {
    a.app_id = it->second.id;
    a.icon = it->second.icon_hash;
  }
  return a;
}

// The snapshot's file name of one process: up to the first NUL (all units without one),
// unpaired surrogates as U+FFFD, ASCII capitals lower-cased.
std::string snapshot_exe_name(const win::ProcessEntry32& entry) {
  constexpr size_t kUnits = sizeof entry.exe_file / sizeof entry.exe_file[0];
  size_t n = 0;
  while (n < kUnits && entry.exe_file[n] != u'\0') ++n;
  return core::ascii_lower(core::utf16_to_utf8_lossy(std::u16string_view(entry.exe_file, n)));
}

// The first known game in the process list that is not a launcher.
std::optional<platform::DetectedGame> process_pass(const GamesDb& db) {
  const win::Handle snapshot = win::CreateToolhelp32Snapshot(win::kTh32csSnapProcess, 0);
  if (snapshot == win::kInvalidHandleValue || snapshot == win::Handle{}) return std::nullopt;
  std::optional<platform::DetectedGame> found;
  win::ProcessEntry32 entry;
  entry.size = sizeof entry;
  if (!db.by_exe.empty() && win::Process32FirstW(snapshot, &entry)) {
    do {
      std::string name = snapshot_exe_name(entry);
      if (!db.by_exe.contains(std::string_view(name))) continue;
      const std::optional<std::string> path = platform::process_image_path(entry.process_id);
      auto match = match_game_by_exe_path(
          db, name, path ? std::optional<std::string_view>(*path) : std::nullopt);
      if (!match || match->is_launcher) continue;
      platform::DetectedGame g;
      g.name = match->entry->name;
      g.exe = std::move(name);
      g.app_id = match->entry->id;
      g.icon = match->entry->icon_hash;
      found = std::move(g);
      break;
    } while (win::Process32NextW(snapshot, &entry));
  }
  (void)win::CloseHandle(snapshot);
  return found;
}

}  // namespace

std::string game_exe_name(std::string_view image_path) {
  const size_t slash = image_path.rfind('\\');
  const std::string_view last = slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
  return core::ascii_lower(core::trim_unicode_space(last));
}

bool enum_game_windows_proc(win::Hwnd hwnd, intptr_t list) {
  if (!win::IsWindowVisible(hwnd)) return true;
  if (win::IsIconic(hwnd)) return true;
  win::Rect r;
  if (!win::GetWindowRect(hwnd, &r)) return true;
  // 64-bit differences: a frame spanning the whole 32-bit range must not wrap.
  const int64_t width = int64_t{r.right} - r.left;
  const int64_t height = int64_t{r.bottom} - r.top;
  if (width < kGameWindowMinWidth || height < kGameWindowMinHeight) return true;
  uint32_t pid = 0;
  win::GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0) return true;
  std::optional<std::string> path = platform::process_image_path(pid);
  if (!path) return true;
  std::string exe = game_exe_name(*path);
  if (exe.empty()) return true;
  reinterpret_cast<std::vector<GameWindow>*>(list)->push_back({std::move(exe), std::move(*path), hwnd});
  return true;
}

std::optional<platform::DetectedGame> scan_running_games(const DetectionSources& sources) {
  std::vector<GameWindow> windows;
  // A failed enumeration leaves the windows collected before it.
  (void)win::EnumWindows(enum_game_windows_proc, reinterpret_cast<intptr_t>(&windows));

  const std::shared_ptr<const GamesDb> db = sources.database ? sources.database() : current_games_db();
  if (!db) return std::nullopt;
  LauncherScanCache& launchers = sources.launchers ? *sources.launchers : LauncherScanCache::global();

  std::optional<WindowAnswer> held_launcher;
  for (const GameWindow& w : windows) {
    if (auto match = match_game_by_exe_path(*db, w.exe_name, w.exe_path)) {
      if (!match->is_launcher) return build_window_answer(answer_from_entry(w, *match->entry));
      if (!held_launcher) held_launcher = answer_from_entry(w, *match->entry);
      continue;
    }
    if (auto installed = match_install_folder(w, *db, launchers)) {
      return build_window_answer(std::move(*installed));
    }
  }

  if (auto process = process_pass(*db)) return process;
  if (held_launcher) return build_window_answer(std::move(*held_launcher));
  return std::nullopt;
}

std::optional<platform::DetectedGame> scan_running_games() { return scan_running_games(DetectionSources{}); }

nlohmann::ordered_json detected_game_json(const std::optional<platform::DetectedGame>& game) {
  if (!game) return nullptr;
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = game->name;
  j["targetId"] = game->target_id;
  j["exe"] = game->exe;
  j["appId"] = opt(game->app_id);
  j["icon"] = opt(game->icon);
  j["iconUrl"] = opt(game->icon_url);
  return j;
}

}  // namespace vedur::capture::games
