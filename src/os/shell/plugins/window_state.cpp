#include "os/shell/plugins/window_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/log.h"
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

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Errf("create {}: {}", path.parent_path().string(), ec.message());
  fs::path temp = path;
  temp += fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errf("open {}: {}", temp.string(), std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return Errf("write {}: {}", temp.string(), std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Errf("flush {}: {}", temp.string(), std::strerror(err));
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Errf("replace {}: {}", path.string(), std::strerror(err));
  }
  return Ok();
}

}  // namespace vedur::os::shell::plugins
