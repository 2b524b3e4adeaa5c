#pragma once
// The launcher-scan cache of game detection: the last list of installed games with the moment
// its scan started, refreshed when 60 whole seconds or more have passed. Its mutex is held from
// the freshness test through a refresh and the folder search until the chosen title is copied,
// so detections on two threads wait for one scan instead of scanning twice.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/games/launchers.h"
#include "core/clock.h"

namespace vedur::capture::games {

class LauncherScanCache {
 public:
  using Scanner = std::function<std::vector<InstalledGame>()>;

  explicit LauncherScanCache(core::Clock& clock, Scanner scanner = scan_launcher_installs);

  // The title of the installed game whose folder holds the executable: among the games whose
  // `install_dir` is a byte-wise prefix of normalize_path_slashes(exe_path), the one with the
  // longest folder, the later one of equally long folders. Scans first when the cache is empty
  // or its scan started 60 whole seconds ago or more.
  std::optional<std::string> installed_title_for(std::string_view exe_path);

  // Scans run so far.
  uint64_t scans() const;

  // The process's cache, on the machine's monotonic clock.
  static LauncherScanCache& global();

 private:
  core::Clock& clock_;
  Scanner scanner_;
  mutable std::mutex mutex_;
  bool filled_ = false;
  core::Instant scanned_at_{};
  std::vector<InstalledGame> games_;
  uint64_t scans_ = 0;
};

}  // namespace vedur::capture::games
