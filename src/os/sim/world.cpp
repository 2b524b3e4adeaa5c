#include "os/sim/world.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "os/sim/picture.h"
#include "os/sim/scenario.h"

namespace vedur::os::sim {

Rect intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

Rect frame_rect(const Window& w) {
  if (w.minimized) {
    return {kParkedLeft, kParkedTop, kParkedLeft + kParkedWidth, kParkedTop + kParkedHeight};
  }
  return w.rect;
}

bool shows_on_screen(const Window& w) {
  return w.visible && !w.minimized && !w.cloaked && !w.rect.empty() &&
         w.picture.kind != Picture::Kind::None;
}

namespace {

// The snapshot's file name of a process: the last component of its image path unless given.
void complete_process(Process& p) {
  if (!p.exe_file.empty()) return;
  const auto slash = p.image_path.find_last_of(u"\\/");
  p.exe_file = slash == std::u16string::npos ? p.image_path : p.image_path.substr(slash + 1);
}

// A window's edge lengths as drawing takes them: frames wider or higher than the largest 32-bit
// value are drawn as if they were that large.
int32_t drawn_extent(int64_t extent) {
  return static_cast<int32_t>(std::clamp<int64_t>(extent, 0, std::numeric_limits<int32_t>::max()));
}

// The part of a window, in its own coordinates, that the screen area `part` shows. Worked out
// in 64 bits; for a window beyond the 32-bit range the area is moved back into it, so the
// picture is drawn without overflow (the far end of such a window repeats its last pixels'
// pattern, which no screen can show anyway).
Rect window_area(const Rect& part, const Rect& frame) {
  auto axis = [](int64_t from, int64_t to, int64_t origin, int32_t& lo, int32_t& hi) {
    int64_t a = from - origin;
    int64_t b = to - origin;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (b > kMax) {
      a -= b - kMax;
      b = kMax;
    }
    lo = static_cast<int32_t>(std::max<int64_t>(a, 0));
    hi = static_cast<int32_t>(b);
  };
  Rect r;
  axis(part.left, part.right, frame.left, r.left, r.right);
  axis(part.top, part.bottom, frame.top, r.top, r.bottom);
  return r;
}

}  // namespace

struct World::State {
  Desktop desktop;
  // Handles and ids ever used, so a closed window's handle never names another one.
  std::set<uint64_t> used_handles;
  std::set<uint32_t> used_pids;
  uint64_t next_handle = 0x000A01F2;
  uint32_t next_pid = 20000;

  // Where each live window stands in the Z order, by handle; rebuilt by every change that
  // adds, removes or reorders windows, so lookups by handle never scan the list.
  std::unordered_map<uint64_t, size_t> window_index;

  void reindex() {
    window_index.clear();
    window_index.reserve(desktop.windows.size());
    for (size_t i = 0; i < desktop.windows.size(); ++i) window_index[desktop.windows[i].handle] = i;
  }

  Window* find_window(uint64_t h) {
    auto it = window_index.find(h);
    return it == window_index.end() ? nullptr : &desktop.windows[it->second];
  }
  const Window* find_window(uint64_t h) const {
    return const_cast<State*>(this)->find_window(h);
  }
  const Process* find_process(uint32_t pid) const {
    for (const auto& p : desktop.processes) {
      if (p.pid == pid) return &p;
    }
    return nullptr;
  }
  Process* find_process(uint32_t pid) {
    return const_cast<Process*>(static_cast<const State*>(this)->find_process(pid));
  }
  const Monitor* find_monitor(uint64_t h) const {
    for (const auto& m : desktop.monitors) {
      if (m.handle == h) return &m;
    }
    return nullptr;
  }

  uint64_t new_handle() {
    while (used_handles.count(next_handle)) next_handle += 0x1A;
    uint64_t h = next_handle;
    next_handle += 0x1A;
    used_handles.insert(h);
    return h;
  }
  uint32_t new_pid() {
    while (next_pid == 0 || used_pids.count(next_pid)) next_pid += 4;
    uint32_t p = next_pid;
    next_pid += 4;
    used_pids.insert(p);
    return p;
  }
  // The handle (or id) asked for when no other object has it (0 asks for none), else a new
  // one; either is now in use.
  uint64_t claim_handle(uint64_t wanted) {
    if (wanted == 0 || used_handles.count(wanted)) return new_handle();
    used_handles.insert(wanted);
    return wanted;
  }
  uint32_t claim_pid(uint32_t wanted) {
    if (wanted == 0 || used_pids.count(wanted)) return new_pid();
    used_pids.insert(wanted);
    return wanted;
  }
  void adopt_window(Window& w) {
    if (w.handle == 0) {
      w.handle = new_handle();
    } else {
      used_handles.insert(w.handle);
    }
    if (w.tid == 0 && w.pid != 0) w.tid = w.pid + 4;
  }
};

World::World() : state_(std::make_unique<State>()), epoch_(core::system_clock().now()) {}

World::World(Desktop desktop) : World() { load(std::move(desktop)); }

World::~World() = default;

World& World::global() {
  // The built-in desktop until the program (load_global_world, from main) or a test loads
  // another. Nothing here reads the environment.
  static World* world = new World(default_desktop());
  return *world;
}

void World::load(Desktop desktop) {
  {
    std::unique_lock lock(mutex_);
    auto fresh = std::make_unique<State>();
    // Reserve every given handle and id first, so assigned ones never collide with them.
    for (const auto& m : desktop.monitors) {
      if (m.handle) fresh->used_handles.insert(m.handle);
    }
    for (const auto& w : desktop.windows) {
      if (w.handle) fresh->used_handles.insert(w.handle);
    }
    for (const auto& p : desktop.processes) {
      if (p.pid) fresh->used_pids.insert(p.pid);
    }
    // Handles and ids of the previous desktop stay retired.
    fresh->used_handles.insert(state_->used_handles.begin(), state_->used_handles.end());
    fresh->used_pids.insert(state_->used_pids.begin(), state_->used_pids.end());
    fresh->next_handle = state_->next_handle;
    fresh->next_pid = state_->next_pid;
    for (auto& m : desktop.monitors) {
      if (m.handle == 0) m.handle = fresh->new_handle();
    }
    for (auto& p : desktop.processes) {
      if (p.pid == 0) p.pid = fresh->new_pid();
      complete_process(p);
    }
    for (auto& w : desktop.windows) fresh->adopt_window(w);
    fresh->desktop = std::move(desktop);
    fresh->reindex();
    state_ = std::move(fresh);
  }
  changed({Change::Kind::Reset, 0});
}

Desktop World::snapshot() const {
  std::shared_lock lock(mutex_);
  return state_->desktop;
}

const Window* World::find_any_window_locked(uint64_t handle) const {
  if (const Window* w = state_->find_window(handle)) return w;
  for (const Window& w : own_windows_) {
    if (w.handle == handle) return &w;
  }
  return nullptr;
}

std::optional<Window> World::window(uint64_t handle) const {
  std::shared_lock lock(mutex_);
  if (const Window* w = find_any_window_locked(handle)) return *w;
  return std::nullopt;
}

bool World::is_window(uint64_t handle) const {
  std::shared_lock lock(mutex_);
  return find_any_window_locked(handle) != nullptr;
}

std::vector<uint64_t> World::window_order() const {
  std::shared_lock lock(mutex_);
  std::vector<uint64_t> out;
  out.reserve(state_->desktop.windows.size());
  for (const auto& w : state_->desktop.windows) out.push_back(w.handle);
  return out;
}

std::vector<Window> World::windows() const {
  std::shared_lock lock(mutex_);
  return state_->desktop.windows;
}

std::optional<Rect> World::window_frame(uint64_t handle) const {
  std::shared_lock lock(mutex_);
  if (const Window* w = find_any_window_locked(handle)) return frame_rect(*w);
  return std::nullopt;
}

std::optional<Process> World::process(uint32_t pid) const {
  std::shared_lock lock(mutex_);
  if (const Process* p = state_->find_process(pid)) return *p;
  return std::nullopt;
}

std::vector<Process> World::processes() const {
  std::shared_lock lock(mutex_);
  return state_->desktop.processes;
}

std::vector<uint32_t> World::process_tree(uint32_t root) const {
  std::shared_lock lock(mutex_);
  std::vector<uint32_t> out;
  if (!state_->find_process(root)) return out;
  std::deque<uint32_t> queue{root};
  std::set<uint32_t> seen{root};
  while (!queue.empty()) {
    uint32_t pid = queue.front();
    queue.pop_front();
    out.push_back(pid);
    for (const auto& p : state_->desktop.processes) {
      if (p.parent_pid == pid && p.pid != pid && seen.insert(p.pid).second) {
        queue.push_back(p.pid);
      }
    }
  }
  return out;
}

std::vector<uint64_t> World::windows_of_process(uint32_t pid) const {
  std::shared_lock lock(mutex_);
  std::vector<uint64_t> out;
  for (const auto& w : state_->desktop.windows) {
    if (w.pid == pid) out.push_back(w.handle);
  }
  return out;
}

std::vector<Monitor> World::monitors() const {
  std::shared_lock lock(mutex_);
  return state_->desktop.monitors;
}

std::optional<Monitor> World::monitor(uint64_t handle) const {
  std::shared_lock lock(mutex_);
  if (const Monitor* m = state_->find_monitor(handle)) return *m;
  return std::nullopt;
}

std::optional<Monitor> World::monitor_for_rect(const Rect& r, bool nearest) const {
  std::shared_lock lock(mutex_);
  const Monitor* best = nullptr;
  int64_t best_area = 0;
  for (const auto& m : state_->desktop.monitors) {
    Rect i = intersect(r, m.rect);
    int64_t area = i.width() * i.height();
    if (area > best_area) {
      best_area = area;
      best = &m;
    }
  }
  if (best) return *best;
  if (!nearest) return std::nullopt;
  // The monitor whose rectangle lies closest to the rectangle's centre.
  const int64_t cx = (int64_t{r.left} + r.right) / 2;
  const int64_t cy = (int64_t{r.top} + r.bottom) / 2;
  int64_t best_dist = -1;
  for (const auto& m : state_->desktop.monitors) {
    const int64_t dx = cx < m.rect.left ? m.rect.left - cx : (cx >= m.rect.right ? cx - m.rect.right + 1 : 0);
    const int64_t dy = cy < m.rect.top ? m.rect.top - cy : (cy >= m.rect.bottom ? cy - m.rect.bottom + 1 : 0);
    const int64_t dist = dx * dx + dy * dy;
    if (best_dist < 0 || dist < best_dist) {
      best_dist = dist;
      best = &m;
    }
  }
  if (best) return *best;
  return std::nullopt;
}

Rect World::virtual_screen() const {
  std::shared_lock lock(mutex_);
  const auto& ms = state_->desktop.monitors;
  if (ms.empty()) return {};
  Rect r = ms.front().rect;
  for (const auto& m : ms) {
    r.left = std::min(r.left, m.rect.left);
    r.top = std::min(r.top, m.rect.top);
    r.right = std::max(r.right, m.rect.right);
    r.bottom = std::max(r.bottom, m.rect.bottom);
  }
  return r;
}

uint32_t World::self_pid() const {
  std::shared_lock lock(mutex_);
  return state_->desktop.self_pid;
}

uint32_t World::webview_browser_pid() const {
  std::shared_lock lock(mutex_);
  return state_->desktop.webview_browser_pid;
}

GpuAdapter World::gpu() const {
  std::shared_lock lock(mutex_);
  return state_->desktop.gpu;
}

std::vector<EnvironmentVariable> World::environment() const {
  std::shared_lock lock(mutex_);
  return state_->desktop.environment;
}

std::vector<DriveMapping> World::drives() const {
  std::shared_lock lock(mutex_);
  return state_->desktop.drives;
}

void World::set_environment_variable(std::u16string name, std::optional<std::u16string> value) {
  std::unique_lock lock(mutex_);
  auto& env = state_->desktop.environment;
  const std::string key = core::ascii_lower(core::utf16_to_utf8_lossy(name));
  std::erase_if(env, [&](const EnvironmentVariable& v) {
    return core::ascii_lower(core::utf16_to_utf8_lossy(v.name)) == key;
  });
  if (value) env.push_back({std::move(name), std::move(*value)});
}

std::vector<RegistryKey> World::registry() const {
  std::shared_lock lock(mutex_);
  return state_->desktop.registry;
}

void World::set_registry_value(std::u16string key, std::u16string name, std::optional<RegistryValue> value) {
  std::unique_lock lock(mutex_);
  auto& keys = state_->desktop.registry;
  const std::string wanted_key = core::ascii_lower(core::utf16_to_utf8_lossy(key));
  auto k = std::find_if(keys.begin(), keys.end(), [&](const RegistryKey& r) {
    return core::ascii_lower(core::utf16_to_utf8_lossy(r.path)) == wanted_key;
  });
  if (k == keys.end()) {
    if (!value) return;
    k = keys.insert(keys.end(), RegistryKey{std::move(key), {}});
  }
  const std::string wanted_name = core::ascii_lower(core::utf16_to_utf8_lossy(name));
  std::erase_if(k->values, [&](const RegistryValue& v) {
    return core::ascii_lower(core::utf16_to_utf8_lossy(v.name)) == wanted_name;
  });
  if (value) {
    value->name = std::move(name);
    k->values.push_back(std::move(*value));
  }
}

bool World::create_registry_key(std::u16string key) {
  std::unique_lock lock(mutex_);
  auto& keys = state_->desktop.registry;
  const std::string wanted_key = core::ascii_lower(core::utf16_to_utf8_lossy(key));
  for (auto& r : keys) {
    if (core::ascii_lower(core::utf16_to_utf8_lossy(r.path)) == wanted_key) return false;
  }
  keys.push_back(RegistryKey{std::move(key), {}});
  return true;
}

nlohmann::json World::section(const std::string& name) const {
  std::shared_lock lock(mutex_);
  const auto& s = state_->desktop.sections;
  const auto it = s.find(name);
  if (it == s.end()) return nullptr;
  // Text that is not JSON reads as an absent section.
  nlohmann::json value = nlohmann::json::parse(it->second, nullptr, false);
  return value.is_discarded() ? nullptr : value;
}

std::optional<AudioTone> World::audio_of(uint32_t pid) const {
  std::shared_lock lock(mutex_);
  if (const Process* p = state_->find_process(pid)) return p->audio;
  return std::nullopt;
}

// --- pictures ----------------------------------------------------------------------------

void World::set_clock(core::Clock* clock) {
  std::lock_guard lock(clock_mutex_);
  clock_ = clock;
  epoch_ = (clock ? *clock : core::system_clock()).now();
}

core::Clock& World::clock() const {
  std::lock_guard lock(clock_mutex_);
  return clock_ ? *clock_ : core::system_clock();
}

core::Duration World::picture_time() const {
  std::lock_guard lock(clock_mutex_);
  core::Clock& c = clock_ ? *clock_ : core::system_clock();
  return c.now() - epoch_;
}

core::Instant World::picture_epoch() const {
  std::lock_guard lock(clock_mutex_);
  return epoch_;
}

void World::render_window_locked(const Window& w, core::Duration t, const Rect& area,
                                 uint8_t* dst, size_t stride) const {
  const Rect frame = frame_rect(w);
  draw_window(w.picture, drawn_extent(frame.width()), drawn_extent(frame.height()), t, area, dst,
              stride);
}

Status World::render_window(uint64_t handle, core::Duration t, const Rect& area, uint8_t* dst,
                            size_t stride) const {
  std::shared_lock lock(mutex_);
  const Window* w = state_->find_window(handle);
  if (!w) return Err("no such window");
  const Rect frame = frame_rect(*w);
  const Rect bounds{0, 0, drawn_extent(frame.width()), drawn_extent(frame.height())};
  if (intersect(area, bounds) != area) return Err("area outside the window");
  render_window_locked(*w, t, area, dst, stride);
  return Ok();
}

Result<Image> World::window_picture(uint64_t handle, core::Duration t) const {
  std::shared_lock lock(mutex_);
  const Window* w = state_->find_window(handle);
  if (!w) return Err("no such window");
  const Rect frame = frame_rect(*w);
  if (frame.empty()) return Err("empty window");
  if (frame.width() > kMaxPictureEdge || frame.height() > kMaxPictureEdge) {
    return Err("window too large for a picture");
  }
  Image img;
  img.width = static_cast<int32_t>(frame.width());
  img.height = static_cast<int32_t>(frame.height());
  img.bgra.resize(static_cast<size_t>(img.width) * img.height * 4);
  render_window_locked(*w, t, {0, 0, img.width, img.height}, img.bgra.data(),
                       static_cast<size_t>(img.width) * 4);
  return img;
}

void World::render_screen(const Rect& area, core::Duration t, uint8_t* dst, size_t stride) const {
  if (area.empty()) return;
  std::shared_lock lock(mutex_);
  const auto& monitors = state_->desktop.monitors;
  // Black where no monitor shows (nothing to clear when one monitor holds the whole area).
  bool inside_one = false;
  for (const auto& m : monitors) inside_one = inside_one || intersect(area, m.rect) == area;
  if (!inside_one) {
    for (int64_t y = 0; y < area.height(); ++y) {
      std::memset(dst + static_cast<size_t>(y) * stride, 0, static_cast<size_t>(area.width()) * 4);
    }
  }
  const auto& windows = state_->desktop.windows;
  auto at = [&](int32_t x, int32_t y) {
    return dst + static_cast<size_t>(int64_t{y} - area.top) * stride +
           static_cast<size_t>(int64_t{x} - area.left) * 4;
  };
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    const Rect clip = intersect(area, m.rect);
    if (clip.empty()) continue;
    draw_background(i, drawn_extent(m.rect.width()), drawn_extent(m.rect.height()),
                    window_area(clip, m.rect), at(clip.left, clip.top), stride);
    // Bottom of the Z order first, so upper windows cover lower ones.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      const Window& w = *it;
      if (!shows_on_screen(w)) continue;
      const Rect part = intersect(clip, w.rect);
      if (part.empty()) continue;
      render_window_locked(w, t, window_area(part, w.rect), at(part.left, part.top), stride);
    }
  }
}

Result<Image> World::monitor_picture(uint64_t handle, core::Duration t) const {
  auto m = monitor(handle);
  if (!m) return Err("no such monitor");
  if (m->rect.empty()) return Err("empty monitor");
  if (m->rect.width() > kMaxPictureEdge || m->rect.height() > kMaxPictureEdge) {
    return Err("monitor too large for a picture");
  }
  Image img;
  img.width = static_cast<int32_t>(m->rect.width());
  img.height = static_cast<int32_t>(m->rect.height());
  img.bgra.resize(static_cast<size_t>(img.width) * img.height * 4);
  render_screen(m->rect, t, img.bgra.data(), static_cast<size_t>(img.width) * 4);
  return img;
}

// --- changes -----------------------------------------------------------------------------

void World::changed(const Change& change) {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) (*l)(change);
}

template <class Fn>
Status World::mutate_window(uint64_t handle, Fn&& fn) {
  {
    std::unique_lock lock(mutex_);
    Window* w = state_->find_window(handle);
    if (!w) return Errf("no window {}", handle);
    fn(*w);
  }
  changed({Change::Kind::WindowChanged, handle});
  return Ok();
}

uint64_t World::add_window(Window w) {
  uint64_t handle;
  {
    std::unique_lock lock(mutex_);
    w.handle = state_->claim_handle(w.handle);
    state_->adopt_window(w);
    handle = w.handle;
    state_->desktop.windows.insert(state_->desktop.windows.begin(), std::move(w));
    state_->reindex();
  }
  changed({Change::Kind::WindowAdded, handle});
  return handle;
}

Status World::close_window(uint64_t handle) {
  {
    std::unique_lock lock(mutex_);
    auto& ws = state_->desktop.windows;
    const Window* found = state_->find_window(handle);
    if (!found) return Errf("no window {}", handle);
    ws.erase(ws.begin() + (found - ws.data()));
    // Windows it owned go with it.
    for (auto& w : ws) {
      if (w.owner == handle) w.owner = 0;
    }
    state_->reindex();
  }
  changed({Change::Kind::WindowClosed, handle});
  return Ok();
}

Status World::minimize(uint64_t handle) {
  return mutate_window(handle, [](Window& w) { w.minimized = true; });
}

Status World::restore(uint64_t handle) {
  return mutate_window(handle, [](Window& w) { w.minimized = false; });
}

Status World::resize(uint64_t handle, int32_t width, int32_t height) {
  if (width < 0 || height < 0) return Err("negative size");
  return mutate_window(handle, [&](Window& w) {
    w.rect.right = static_cast<int32_t>(std::min<int64_t>(int64_t{w.rect.left} + width, INT32_MAX));
    w.rect.bottom = static_cast<int32_t>(std::min<int64_t>(int64_t{w.rect.top} + height, INT32_MAX));
  });
}

Status World::move(uint64_t handle, const Rect& rect) {
  return mutate_window(handle, [&](Window& w) { w.rect = rect; });
}

Status World::set_visible(uint64_t handle, bool visible) {
  return mutate_window(handle, [&](Window& w) { w.visible = visible; });
}

Status World::set_cloaked(uint64_t handle, bool cloaked) {
  return mutate_window(handle, [&](Window& w) { w.cloaked = cloaked; });
}

Status World::set_title(uint64_t handle, std::u16string title) {
  return mutate_window(handle, [&](Window& w) { w.title = std::move(title); });
}

uint64_t World::foreground_window() const {
  const uint64_t h = foreground_.load(std::memory_order_acquire);
  return h != 0 && is_window(h) ? h : 0;
}

uint32_t World::foreground_pid() const {
  const uint64_t h = foreground_.load(std::memory_order_acquire);
  if (h == 0) return 0;
  auto w = window(h);
  return w ? w->pid : 0;
}

Status World::set_foreground_window(uint64_t handle) {
  if (handle != 0 && !is_window(handle)) return Errf("no window {}", handle);
  foreground_.store(handle, std::memory_order_release);
  return Ok();
}

void World::add_own_window(uint64_t handle, uint32_t pid, std::u16string title) {
  std::unique_lock lock(mutex_);
  Window own;
  own.handle = handle;
  own.pid = pid;
  own.tid = pid != 0 ? pid + 4 : 0;
  own.title = std::move(title);
  own.picture.kind = Picture::Kind::None;
  state_->used_handles.insert(handle);  // never given to a window of the desktop
  for (Window& w : own_windows_) {
    if (w.handle == handle) {
      w = std::move(own);
      return;
    }
  }
  own_windows_.push_back(std::move(own));
}

void World::remove_own_window(uint64_t handle) {
  std::unique_lock lock(mutex_);
  std::erase_if(own_windows_, [&](const Window& w) { return w.handle == handle; });
}

Status World::raise(uint64_t handle) {
  {
    std::unique_lock lock(mutex_);
    auto& ws = state_->desktop.windows;
    const Window* found = state_->find_window(handle);
    if (!found) return Errf("no window {}", handle);
    const auto it = ws.begin() + (found - ws.data());
    std::rotate(ws.begin(), it, it + 1);
    state_->reindex();
  }
  changed({Change::Kind::WindowChanged, handle});
  return Ok();
}

uint32_t World::start_process(Process p) {
  uint32_t pid;
  {
    std::unique_lock lock(mutex_);
    pid = p.pid = state_->claim_pid(p.pid);
    complete_process(p);
    state_->desktop.processes.push_back(std::move(p));
  }
  changed({Change::Kind::ProcessStarted, pid});
  return pid;
}

Status World::end_process(uint32_t pid) {
  std::vector<uint64_t> closed;
  {
    std::unique_lock lock(mutex_);
    auto& ps = state_->desktop.processes;
    auto it = std::find_if(ps.begin(), ps.end(), [&](const Process& p) { return p.pid == pid; });
    if (it == ps.end()) return Errf("no process {}", pid);
    ps.erase(it);
    auto& ws = state_->desktop.windows;
    for (auto w = ws.begin(); w != ws.end();) {
      if (w->pid == pid) {
        closed.push_back(w->handle);
        w = ws.erase(w);
      } else {
        ++w;
      }
    }
    state_->reindex();
  }
  for (uint64_t h : closed) changed({Change::Kind::WindowClosed, h});
  changed({Change::Kind::ProcessEnded, pid});
  return Ok();
}

Status World::set_audio(uint32_t pid, std::optional<AudioTone> tone) {
  {
    std::unique_lock lock(mutex_);
    Process* p = state_->find_process(pid);
    if (!p) return Errf("no process {}", pid);
    p->audio = tone;
  }
  changed({Change::Kind::ProcessChanged, pid});
  return Ok();
}

uint64_t World::add_monitor(Monitor m) {
  uint64_t handle;
  {
    std::unique_lock lock(mutex_);
    handle = m.handle = state_->claim_handle(m.handle);
    state_->desktop.monitors.push_back(std::move(m));
  }
  changed({Change::Kind::MonitorChanged, handle});
  return handle;
}

Status World::remove_monitor(uint64_t handle) {
  {
    std::unique_lock lock(mutex_);
    auto& ms = state_->desktop.monitors;
    auto it = std::find_if(ms.begin(), ms.end(), [&](const Monitor& m) { return m.handle == handle; });
    if (it == ms.end()) return Errf("no monitor {}", handle);
    ms.erase(it);
  }
  changed({Change::Kind::MonitorChanged, handle});
  return Ok();
}

uint64_t World::subscribe(Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  uint64_t id = next_listener_++;
  listeners_[id] = std::make_shared<Listener>(std::move(listener));
  return id;
}

void World::unsubscribe(uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

}  // namespace vedur::os::sim
