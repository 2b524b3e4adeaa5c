#include "os/shell/plugins/window_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "os/fs/data_files.h"
#include "os/fs/tree.h"
#include "os/shell/ipc.h"

namespace vedur::os::shell::plugins {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

namespace {

constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
constexpr int64_t kMinPos = std::numeric_limits<int32_t>::min();
constexpr int64_t kMaxPos = std::numeric_limits<int32_t>::max();

// How much of a window's top band must lie on a monitor for the window to be reachable.
constexpr int64_t kBandRows = 40;
constexpr int64_t kBandColumns = 100;

const char* const kNumberMembers[] = {"width", "height", "x", "y", "prev_x", "prev_y"};
const char* const kBoolMembers[] = {"maximized", "visible", "decorated", "fullscreen"};

Result<int64_t> integer_member(const nlohmann::json& entry, const char* name, int64_t lo, int64_t hi) {
  auto it = entry.find(name);
  if (it == entry.end()) return Errf("\"{}\" is missing", name);
  int64_t v = 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return Errf("\"{}\" is out of range", name);
    v = static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    v = it->get<int64_t>();
  } else {
    return Errf("\"{}\" is not an integer", name);
  }
  if (v < lo || v > hi) return Errf("\"{}\" is out of range", name);
  return v;
}

Result<SavedWindow> parse_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return Err("not an object");
  int64_t numbers[6];
  for (int i = 0; i < 6; ++i) {
    bool size = i < 2;
    auto v = integer_member(entry, kNumberMembers[i], size ? 0 : kMinPos, size ? kMaxSize : kMaxPos);
    if (!v) return tl::unexpected(v.error());
    numbers[i] = *v;
  }
  bool flags[4];
  for (int i = 0; i < 4; ++i) {
    auto it = entry.find(kBoolMembers[i]);
    if (it == entry.end()) return Errf("\"{}\" is missing", kBoolMembers[i]);
    if (!it->is_boolean()) return Errf("\"{}\" is not a boolean", kBoolMembers[i]);
    flags[i] = it->get<bool>();
  }
  return SavedWindow{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5],
                     flags[0],   flags[1],   flags[2],   flags[3]};
}

// A live coordinate as a whole pixel within the file's range.
int64_t pixel(double v, int64_t lo, int64_t hi) {
  if (!std::isfinite(v)) return 0;
  double r = std::round(v);
  if (r < static_cast<double>(lo)) return lo;
  if (r > static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(r);
}

int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

}  // namespace

const SavedWindow* WindowStateFile::find(std::string_view label) const {
  for (const auto& [l, w] : windows) {
    if (l == label) return &w;
  }
  return nullptr;
}

void WindowStateFile::put(std::string label, SavedWindow saved) {
  for (auto& [l, w] : windows) {
    if (l == label) {
      w = saved;
      return;
    }
  }
  windows.emplace_back(std::move(label), saved);
}

Result<WindowStateFile> parse_window_state(std::string_view text) {
  // Bounded nesting: a damaged file deeper than any real one is refused before it is walked.
  bool too_deep = false;
  auto limit = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start ||
        event == nlohmann::json::parse_event_t::array_start) {
      if (d > 16) too_deep = true;
    }
    return !too_deep;
  };
  nlohmann::json doc = nlohmann::json::parse(text, limit, false);
  if (too_deep) return Err("nested too deeply");
  if (doc.is_discarded()) return Err("not JSON");
  if (!doc.is_object()) return Err("not a JSON object");
  WindowStateFile file;
  for (auto& [label, entry] : doc.items()) {
    auto saved = parse_entry(entry);
    if (!saved) {
      file.problems.push_back(fmt::format("entry {}: {}", dump_json(nlohmann::json(label)), saved.error()));
      continue;
    }
    file.windows.emplace_back(label, *saved);
  }
  return file;
}

std::string render_window_state(const WindowStateFile& file) {
  ordered doc = ordered::object();
  for (const auto& [label, w] : file.windows) {
    ordered entry = ordered::object();
    entry["width"] = w.width;
    entry["height"] = w.height;
    entry["x"] = w.x;
    entry["y"] = w.y;
    entry["prev_x"] = w.prev_x;
    entry["prev_y"] = w.prev_y;
    entry["maximized"] = w.maximized;
    entry["visible"] = w.visible;
    entry["decorated"] = w.decorated;
    entry["fullscreen"] = w.fullscreen;
    doc[label] = std::move(entry);
  }
  return dump_json(doc);
}

SavedWindow apply_live(const std::optional<SavedWindow>& old, const LiveWindow& live, uint32_t flags) {
  int64_t w = pixel(live.width, 0, kMaxSize), h = pixel(live.height, 0, kMaxSize);
  int64_t x = pixel(live.x, kMinPos, kMaxPos), y = pixel(live.y, kMinPos, kMaxPos);
  SavedWindow s;
  if (old) {
    s = *old;
  } else {
    s = SavedWindow{w, h, x, y, x, y, live.maximized, live.visible, live.decorated, live.fullscreen};
  }
  bool normal = !live.maximized && !live.minimized && !live.fullscreen;
  if ((flags & kStateSize) && normal && w > 0 && h > 0) {
    s.width = w;
    s.height = h;
  }
  if (flags & kStatePosition) {
    if (normal) {
      s.x = x;
      s.y = y;
    }
    if (!live.minimized) {
      s.prev_x = x;
      s.prev_y = y;
    }
  }
  if (flags & kStateMaximized) s.maximized = live.maximized;
  if (flags & kStateVisible) s.visible = live.visible;
  if (flags & kStateDecorations) s.decorated = live.decorated;
  if (flags & kStateFullscreen) s.fullscreen = live.fullscreen;
  return s;
}

bool reachable_on(std::span<const MonitorArea> monitors, int64_t x, int64_t y, int64_t width,
                  int64_t height) {
  int64_t need_cols = std::min(width, kBandColumns);
  int64_t need_rows = std::min(height, kBandRows);
  for (const auto& m : monitors) {
    if (m.width <= 0 || m.height <= 0) continue;
    int64_t cols = overlap(x, x + width, m.x, m.x + m.width);
    int64_t rows = overlap(y, y + std::min(height, kBandRows), m.y, m.y + m.height);
    if (cols >= std::max<int64_t>(need_cols, 1) && rows >= std::max<int64_t>(need_rows, 1)) return true;
  }
  return false;
}

// --- the facility ----------------------------------------------------------------------------

namespace {

// The facility's managed state: its settings and where its file lies.
struct WindowStateStore {
  std::weak_ptr<AppCore> core;
  WindowStateSettings settings;
  std::mutex mutex;  // one save or read of the file at a time
  // What was last found standing at the file's name instead of a file (told once, until it
  // changes or a save goes through); under `mutex`.
  std::string told_in_the_way;

  bool denied(std::string_view label) const {
    return std::find(settings.denylist.begin(), settings.denylist.end(), label) !=
           settings.denylist.end();
  }

  Result<fs::path> file() const {
    auto c = core.lock();
    if (!c || !c->paths) return Err("the application has ended");
    auto dir = c->paths->app_config_dir();
    if (!dir) return Errf("resolve the configuration folder: {}", dir.error());
    return *dir / settings.filename;
  }

  // The file as it is; an absent file is an empty one. A damaged one is reported with `warn`.
  WindowStateFile read(const fs::path& path, bool warn) const {
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    auto text = os::fs::read_small_file(path, kLargestWindowStateFile, "window state file this program writes");
    if (!text) {
      if (warn) {
        LOG_WARN(kWindowStateTarget, "[WindowState] cannot read {} ({}); the saved state is ignored", path.string(),
                 text.error());
      }
      return {};
    }
    auto parsed = parse_window_state(*text);
    if (!parsed) {
      if (warn) {
        LOG_WARN(kWindowStateTarget, "[WindowState] {} is damaged ({}); the saved state is ignored",
                 path.string(), parsed.error());
      }
      return {};
    }
    if (warn) {
      for (const auto& problem : parsed->problems) {
        LOG_WARN(kWindowStateTarget, "[WindowState] {}: {}; that entry is ignored", path.string(), problem);
      }
    }
    return std::move(*parsed);
  }
};

std::shared_ptr<WindowStateStore> store_of(const AppHandle& app) { return app.state<WindowStateStore>(); }

LiveWindow live_of(const Window& window) {
  WindowState s = window.state();
  return LiveWindow{s.width,      s.height,     s.x,         s.y,          s.maximized,
                    s.minimized,  s.fullscreen, s.visible,   s.decorated};
}

std::vector<MonitorArea> monitor_areas(const std::shared_ptr<AppCore>& core) {
  std::vector<MonitorArea> out;
  if (!core || !core->backend) return out;
  for (const auto& m : core->backend->monitors()) {
    out.push_back(MonitorArea{pixel(m.x, kMinPos, kMaxPos), pixel(m.y, kMinPos, kMaxPos),
                              pixel(m.width, 0, kMaxSize), pixel(m.height, 0, kMaxSize)});
  }
  return out;
}

// Keeps the first failure of a run of steps that all run.
void keep_first(Status& first, Status step) {
  if (first && !step) first = std::move(step);
}

}  // namespace

Status save_window_state(const AppHandle& app, uint32_t flags) {
  auto store = store_of(app);
  if (!store) return Err("no window-state facility");
  auto path = store->file();
  if (!path) return tl::unexpected(path.error());
  std::lock_guard lock(store->mutex);
  WindowStateFile file = store->read(*path, false);
  file.problems.clear();
  auto core = store->core.lock();
  if (!core || !core->backend) return Err("the application has ended");
  WindowStateFile open_now;  // the windows open now alone
  for (const auto& w : core->backend->windows()) {
    if (store->denied(w->label())) continue;
    const SavedWindow* old = file.find(w->label());
    SavedWindow saved = apply_live(old ? std::optional<SavedWindow>(*old) : std::nullopt, live_of(*w), flags);
    file.put(w->label(), saved);
    open_now.put(w->label(), saved);
  }
  // The file stays within what its reader takes: the windows no longer open are let go first.
  std::string text = render_window_state(file);
  if (text.size() > kLargestWindowStateFile) text = render_window_state(open_now);
  if (text.size() > kLargestWindowStateFile) {
    return Errf("the window state of {} bytes is larger than its file holds ({} bytes)", text.size(),
                kLargestWindowStateFile);
  }
  if (auto made = os::fs::create_dirs(path->parent_path()); !made) return Err(made.error().text);
  // Replaced whole, never written through what else stands at its name.
  auto written = os::fs::write_file_replacing(*path, text, {.mode = 0600});
  if (!written) {
    if (written.error().in_the_way && written.error().text != store->told_in_the_way) {
      store->told_in_the_way = written.error().text;
      LOG_WARN(kWindowStateTarget, "[WindowState] the window state is not saved: {}", written.error().text);
    }
    return Err(written.error().text);
  }
  store->told_in_the_way.clear();
  return Ok();
}

Status restore_window_state(const AppHandle& app, Window& window, uint32_t flags) {
  auto store = store_of(app);
  if (!store) return Err("no window-state facility");
  if (store->denied(window.label())) return Ok();
  auto path = store->file();
  if (!path) return tl::unexpected(path.error());
  std::optional<SavedWindow> saved;
  {
    std::lock_guard lock(store->mutex);
    WindowStateFile file = store->read(*path, true);
    if (const SavedWindow* s = file.find(window.label())) saved = *s;
  }
  if (!saved) return Ok();
  Status first = Ok();
  bool sized = (flags & kStateSize) && saved->width > 0 && saved->height > 0;
  if (sized) keep_first(first, window.set_size(static_cast<double>(saved->width), static_cast<double>(saved->height)));
  if (flags & kStatePosition) {
    WindowState now = window.state();
    int64_t w = sized ? saved->width : pixel(now.width, 0, kMaxSize);
    int64_t h = sized ? saved->height : pixel(now.height, 0, kMaxSize);
    auto monitors = monitor_areas(store->core.lock());
    if (reachable_on(monitors, saved->x, saved->y, w, h)) {
      keep_first(first, window.set_position(static_cast<double>(saved->x), static_cast<double>(saved->y)));
    } else {
      LOG_WARN(kWindowStateTarget,
               "[WindowState] the saved position ({}, {}) of window {} lies on no monitor; it is ignored",
               saved->x, saved->y, window.label());
    }
  }
  if ((flags & kStateMaximized) && saved->maximized) keep_first(first, window.maximize());
  if (flags & kStateDecorations) keep_first(first, window.set_decorations(saved->decorated));
  if ((flags & kStateFullscreen) && saved->fullscreen) keep_first(first, window.set_fullscreen(true));
  if (flags & kStateVisible) keep_first(first, saved->visible ? window.show() : window.hide());
  return first;
}

Result<std::optional<int>> WindowStatePlugin::setup(AppCore& app) {
  auto store = std::make_shared<WindowStateStore>();
  store->core = app.self;
  store->settings = settings_;
  std::lock_guard lock(app.state_mutex);
  app.states.emplace_back(std::type_index(typeid(WindowStateStore)), std::move(store));
  return std::optional<int>{};
}

void WindowStatePlugin::on_ready(const AppHandle& app) {
  auto store = store_of(app);
  auto core = store ? store->core.lock() : nullptr;
  if (!core || !core->backend) return;
  for (const auto& w : core->backend->windows()) {
    const auto& skip = settings_.skip_initial_state;
    if (std::find(skip.begin(), skip.end(), w->label()) != skip.end()) continue;
    if (auto s = restore_window_state(app, *w, settings_.flags); !s) {
      LOG_WARN(kWindowStateTarget, "[WindowState] restoring window {}: {}", w->label(), s.error());
    }
  }
}

void WindowStatePlugin::on_exit(const AppHandle& app) {
  // A failure here is dropped: the program is ending and nobody could act on it.
  (void)save_window_state(app, settings_.flags);
}

namespace {

// A "flags" argument: an integer 0..63.
Result<uint32_t> flags_argument(const nlohmann::json& args) {
  auto it = args.find("flags");
  if (it == args.end()) return Err("missing field `flags`");
  bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
  if (!whole || it->get<uint64_t>() > kAllStateFlags) {
    return Errf("flags must be an integer from 0 to {}", kAllStateFlags);
  }
  return static_cast<uint32_t>(it->get<uint64_t>());
}

}  // namespace

bool WindowStatePlugin::command(std::string_view command, CommandRequest& request) {
  const auto* args = std::get_if<nlohmann::json>(&request.payload);
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!args || !args->is_object()) args = &kEmpty;
  auto answer = [&](Status s) {
    if (s) {
      request.responder.resolve_json("null");
    } else {
      request.responder.reject(nlohmann::json(s.error()));
    }
  };
  if (command == "filename") {
    request.responder.resolve_json(dump_json(nlohmann::json(settings_.filename)));
    return true;
  }
  if (command == "save_window_state") {
    auto flags = flags_argument(*args);
    answer(flags ? save_window_state(request.app, *flags) : Status(tl::unexpected(flags.error())));
    return true;
  }
  if (command == "restore_state") {
    auto flags = flags_argument(*args);
    if (!flags) {
      answer(tl::unexpected(flags.error()));
      return true;
    }
    auto label = args->find("label");
    if (label == args->end() || !label->is_string()) {
      answer(Err("missing field `label`"));
      return true;
    }
    auto window = request.app.window(label->get<std::string>());
    if (!window) {
      answer(Errf("no window labelled {}", core::echo_start(label->get_ref<const std::string&>())));
      return true;
    }
    answer(restore_window_state(request.app, *window, *flags));
    return true;
  }
  return false;
}

}  // namespace vedur::os::shell::plugins
