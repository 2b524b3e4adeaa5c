#include "capture/games/loader.h"

#include <unistd.h>

#include <condition_variable>

#include "capture/games/detectables.h"
#include "core/log.h"
#include "core/thread.h"
#include "os/fs/data_files.h"
#include "os/fs/tree.h"

namespace vedur::capture::games {

struct GamesDbLoader::State {
  GamesDbLoaderOptions options;
  core::Clock* clock = nullptr;

  std::mutex last_start_mutex;
  std::optional<core::Instant> last_start;  // guarded by last_start_mutex
  std::atomic<bool> running{false};
  // The first start met a cache file it could not read or parse: its time says nothing until a
  // good cache has been written, so later starts fetch whatever the file's age.
  std::atomic<bool> cache_suspect{false};

  void publish(GamesDb db) {
    if (options.publish) {
      options.publish(std::move(db));
    } else {
      publish_games_db(std::move(db));
    }
  }
  void refresh(const std::filesystem::path& dir, bool first);
  void fetch(const std::filesystem::path& cache_path);
  Status write_cache(const std::filesystem::path& cache_path, std::string_view bytes);
};

GamesDbLoader::GamesDbLoader(GamesDbLoaderOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->clock = state_->options.clock ? state_->options.clock : &core::system_clock();
}

GamesDbLoader& GamesDbLoader::global() {
  // Never destroyed: a detached loader may still run while the process exits.
  static GamesDbLoader* loader = new GamesDbLoader();
  return *loader;
}

bool GamesDbLoader::running() const { return state_->running.load(std::memory_order_acquire); }

void GamesDbLoader::start(std::filesystem::path app_data_dir) {
  State& s = *state_;
  bool first = false;
  {
    std::lock_guard lock(s.last_start_mutex);
    const core::Instant now = s.clock->now();
    if (s.last_start &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *s.last_start) <
            kLoaderStartInterval) {
      return;
    }
    first = !s.last_start.has_value();
    s.last_start = now;
  }
  if (s.running.exchange(true, std::memory_order_acq_rel)) return;  // one is still running

  auto spawned = core::Thread::spawn_with(
      "games-db", state_,
      [dir = std::move(app_data_dir), first](State& st) { st.refresh(dir, first); });
  if (!spawned) {
    s.running.store(false, std::memory_order_release);
    LOG_ERROR(kGamesDbLogTarget,
              "[GamesDb] loader thread failed to spawn: {} \u2014 detection stays on the "
              "built-in seed",
              spawned.error());
    return;
  }
  spawned->detach();
}

void GamesDbLoader::refresh(const std::filesystem::path& app_data_dir, bool first) {
  state_->refresh(app_data_dir, first);
}

void GamesDbLoader::State::refresh(const std::filesystem::path& dir, bool first) {
  // The flag is cleared as the last step; also when the body ends by an unexpected failure
  // (which the thread's top reports), so that a later start can run again.
  struct ClearRunning {
    std::atomic<bool>& flag;
    ~ClearRunning() { flag.store(false, std::memory_order_release); }
  } clear_running{running};

  (void)os::fs::create_dir_all(dir);  // a failure shows in the steps below
  const std::filesystem::path cache_path = dir / kDetectablesCacheName;

  if (first) {
    bool loaded = false;
    // The cache holds what a fetch took, at most kDetectablesBodyCap: a larger file is not read
    // (and the fetch below replaces it).
    if (auto bytes = os::fs::read_small_file(cache_path, kDetectablesBodyCap, "list of applications this program keeps")) {
      if (auto db = parse_detectables(*bytes)) {
        LOG_INFO(kGamesDbLogTarget, "[GamesDb] Loaded {} executables from cache",
                 db->by_exe.size());
        publish(std::move(*db));
        loaded = true;
      }
    }
    cache_suspect.store(!loaded, std::memory_order_relaxed);
  }

  bool fresh = false;
  if (!cache_suspect.load(std::memory_order_relaxed)) {
    if (auto written = os::fs::last_write_time(cache_path)) {
      const auto age = clock->wall_now() - *written;
      fresh = age >= core::WallTime::duration::zero() && age < kDetectablesCacheFreshFor;
    }
  }
  if (!fresh) fetch(cache_path);
}

namespace {

// What a fetch shares with the thread that holds its deadline.
struct FetchDeadline {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;     // the request has returned
  bool expired = false;  // the deadline came first and cancelled it
  std::atomic<bool> cancel{false};
};

}  // namespace

void GamesDbLoader::State::fetch(const std::filesystem::path& cache_path) {
  // The read time-out only bounds each wait for data, and a server can keep sending something
  // (an interim response, a byte) for ever: a thread of its own cancels the request when the
  // whole of it has not ended by the deadline.
  auto limit = std::make_shared<FetchDeadline>();
  const core::Instant deadline = clock->now() + options.fetch_deadline;
  auto watchdog = core::Thread::spawn_with(
      "games-db-limit", limit, [clock = clock, deadline](FetchDeadline& l) {
        std::unique_lock lock(l.mutex);
        if (!clock->wait_until(lock, l.cv, deadline, [&] { return l.done; })) {
          l.expired = true;
          l.cancel.store(true, std::memory_order_relaxed);
        }
      });
  if (!watchdog) {
    LOG_WARN(kGamesDbLogTarget, "[GamesDb] Detectables fetch failed: cannot time the request: {}",
             watchdog.error());
    return;
  }

  os::net::HttpRequest request;
  request.url = std::string(kDetectablesPath);
  request.headers.emplace_back("User-Agent", std::string(kDetectablesUserAgent));
  request.connect_timeout = options.connect_timeout;
  request.read_timeout = options.read_timeout;
  request.body_cap = kDetectablesBodyCap;
  request.over_cap = os::net::OverCap::Cut;
  request.cancel = &limit->cancel;
  auto response = options.http_settings ? os::net::http_get(request, options.http_settings())
                                        : os::net::http_get(request);
  bool expired = false;
  {
    std::lock_guard lock(limit->mutex);
    limit->done = true;
    expired = limit->expired;
  }
  limit->cv.notify_all();
  (void)watchdog->join();
  if (!response) {
    const std::string why =
        expired && response.error().kind == os::net::HttpErrorKind::Cancelled
            ? fmt::format("no complete answer within {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(options.fetch_deadline).count())
            : response.error().text();
    LOG_WARN(kGamesDbLogTarget, "[GamesDb] Detectables fetch failed: {}", why);
    return;
  }

  auto db = parse_detectables(response->body);
  if (!db) {
    LOG_WARN(kGamesDbLogTarget,
             "[GamesDb] Detectables fetch parsed to zero entries; keeping current");
    return;
  }
  LOG_INFO(kGamesDbLogTarget, "[GamesDb] Fetched detectables: {} executables", db->by_exe.size());

  if (auto written = write_cache(cache_path, response->body); !written) {
    LOG_WARN(kGamesDbLogTarget, "[GamesDb] Failed to write detectables cache: {}",
             written.error());
  } else {
    cache_suspect.store(false, std::memory_order_relaxed);
  }
  publish(std::move(*db));
}

// The body replaces the cache whole (written beside it, then renamed over it): a crash leaves
// the old cache or the new one, never a cut file with a fresh time.
Status GamesDbLoader::State::write_cache(const std::filesystem::path& cache_path, std::string_view bytes) {
  auto written = os::fs::write_file_replacing(cache_path, bytes, {.mode = 0600});
  if (!written) return Err(written.error().text);
  return Ok();
}

void start_games_db_loader(std::filesystem::path app_data_dir) {
  GamesDbLoader::global().start(std::move(app_data_dir));
}

void refresh_games_db(const std::filesystem::path& app_data_dir, bool first) {
  GamesDbLoader::global().refresh(app_data_dir, first);
}

}  // namespace vedur::capture::games
