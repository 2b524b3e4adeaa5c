#include "capture/games/launcher_scan_cache.h"

#include <chrono>

namespace vedur::capture::games {

LauncherScanCache::LauncherScanCache(core::Clock& clock, Scanner scanner)
    : clock_(clock), scanner_(std::move(scanner)) {}

std::optional<std::string> LauncherScanCache::installed_title_for(std::string_view exe_path) {
  std::lock_guard lock(mutex_);
  const bool stale =
      !filled_ || std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - scanned_at_).count() >= 60;
  if (stale) {
    const core::Instant started = clock_.now();
    games_ = scanner_();
    scanned_at_ = started;
    filled_ = true;
    ++scans_;
  }
  const std::string p = normalize_path_slashes(exe_path);
  const InstalledGame* best = nullptr;
  for (const auto& g : games_) {
    if (p.size() < g.install_dir.size() || p.compare(0, g.install_dir.size(), g.install_dir) != 0) continue;
    if (!best || g.install_dir.size() >= best->install_dir.size()) best = &g;
  }
  if (!best) return std::nullopt;
  return best->name;
}

uint64_t LauncherScanCache::scans() const {
  std::lock_guard lock(mutex_);
  return scans_;
}

LauncherScanCache& LauncherScanCache::global() {
  static LauncherScanCache cache(core::system_clock());
  return cache;
}

}  // namespace vedur::capture::games
