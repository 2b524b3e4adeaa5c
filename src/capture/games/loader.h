#pragma once
// The games-database loader: on a "games-db" thread, reads the list of detectable applications
// from its cache file "games_detectable.json" in the application's data folder (first start
// only), fetches it over HTTPS when the cache is a day old, missing, dated in the future, or
// could not be read or parsed at the first start, rewrites the cache (a temporary file in the
// same folder renamed into place) and publishes the database. Starts pass at most once an hour;
// at most one loader runs at a time. Callers never wait for disk or network. A fetch has a
// deadline for the whole request, so a server that keeps answering without ever finishing
// cannot hold the loader, and with it every later start.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/games/database.h"
#include "core/clock.h"
#include "os/net/http.h"

namespace vedur::capture::games {

inline constexpr std::string_view kDetectablesCacheName = "games_detectable.json";
inline constexpr std::string_view kDetectablesPath = "/api/v9/applications/detectable";
inline constexpr std::string_view kDetectablesUserAgent = "Vedur-Desktop";
inline constexpr uint64_t kDetectablesBodyCap = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds kLoaderStartInterval{3600};
inline constexpr std::chrono::seconds kDetectablesCacheFreshFor{86'400};
inline constexpr std::chrono::seconds kDetectablesFetchDeadline{300};

struct GamesDbLoaderOptions {
  // Monotonic time for the hourly rule and wall time for the cache's age (null: the system's).
  core::Clock* clock = nullptr;
  // Where the list is fetched from (null: the process-wide HTTP settings at each fetch).
  std::function<os::net::HttpSettings()> http_settings;
  // What a loaded database is handed to (null: publish_games_db).
  std::function<void(GamesDb)> publish;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};
  // The whole request, from its start on `clock` until the body is in; then it is given up.
  std::chrono::milliseconds fetch_deadline{kDetectablesFetchDeadline};
};

class GamesDbLoader {
 public:
  explicit GamesDbLoader(GamesDbLoaderOptions options = {});

  // The start rule: returns at once; starts a detached "games-db" thread when the last start
  // that passed is at least 3600 whole seconds ago (or there was none) and no loader runs.
  void start(std::filesystem::path app_data_dir);
  // The loader body, as the thread runs it.
  void refresh(const std::filesystem::path& app_data_dir, bool first);
  // True while a loader thread runs.
  bool running() const;

  // The loader of the process (system clock, process-wide HTTP settings, publish_games_db).
  static GamesDbLoader& global();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// GamesDbLoader::global().start(app_data_dir).
void start_games_db_loader(std::filesystem::path app_data_dir);
// GamesDbLoader::global().refresh(app_data_dir, first).
void refresh_games_db(const std::filesystem::path& app_data_dir, bool first);

}  // namespace vedur::capture::games
