// The games-database loader against a real loopback HTTPS server (tests/peers/https_server,
// test CA made by openssl) and real cache files: what it publishes, what the cache holds
// afterwards, which requests went out and what it logged; the hourly rule on a virtual clock.

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "capture/games/loader.h"
#include "core/thread.h"
#include "https_server.h"
#include "os/sim/fault_plan.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace vedur::capture::games {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vedur_peers::HttpsRoute;
using vedur_peers::HttpsServer;
using vedur_peers::TestPki;

const std::string kCachedList =
    R"([{"id":"1","name":"Cached Game","icon_hash":"c1","executables":[{"name":"cached.exe","os":"win32"}]},)"
    R"({"id":"2","name":"Cached Two","icon_hash":"c2","executables":[{"name":"two.exe","os":"win32"}]}])";
const std::string kFetchedList =
    R"([{"id":"7","name":"Fetched","icon_hash":"f7","executables":[{"name":"f1.exe","os":"win32"},)"
    R"({"name":"bin\\f2.exe","os":"win32"},{"name":"f3.exe","os":null,"is_launcher":true}]}])";

HttpsServer& loader_server() {
  static HttpsServer* server = [] {
    auto* s = new HttpsServer(TestPki::shared().server_cert, TestPki::shared().server_key);
    const std::string error = s->start();
    if (!error.empty()) throw std::runtime_error(error);
    return s;
  }();
  return *server;
}

os::net::HttpSettings loader_settings() {
  return {"127.0.0.1:" + std::to_string(loader_server().port()), TestPki::shared().ca_file};
}

// A list that would index one executable, padded by an ignored string to `size` bytes.
std::string padded_list(size_t size) {
  const std::string head = R"([{"name":"Big","executables":[{"name":"big.exe"}],"pad":")";
  const std::string tail = "\"}]";
  std::string doc = head;
  doc.append(size - head.size() - tail.size(), 'x');
  doc += tail;
  return doc;
}

std::string gzip_bytes(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

enum class FetchOutcome { Ok, Failed, Zero };

struct ServerRow {
  const char* name;
  std::function<HttpsRoute()> route;
  FetchOutcome outcome;
  const char* failure = "";  // part of the client's error text for Failed
  // The client's read time-out: short for the stall, generous for the big bodies on a busy
  // machine.
  std::chrono::milliseconds read_timeout = 30'000ms;
};

// Servers whose rows are quick: each runs against every cache row.
const ServerRow kServerRows[] = {
    {"ok", [] { return HttpsRoute{.body = kFetchedList}; }, FetchOutcome::Ok},
    {"status404", [] { return HttpsRoute{.status = 404, .body = kFetchedList}; },
     FetchOutcome::Failed, "404"},
    {"status500", [] { return HttpsRoute{.status = 500}; }, FetchOutcome::Failed, "500"},
    {"redirect_to_http",
     [] {
       return HttpsRoute{.redirect_to = "http://127.0.0.1:" +
                                        std::to_string(loader_server().port()) + "/list"};
     },
     FetchOutcome::Failed, ""},
    {"empty_list", [] { return HttpsRoute{.body = "[]"}; }, FetchOutcome::Zero},
};

// Servers whose rows are slow: the stall waits out the read time-out, the big bodies take a
// while to send and decode. They fail or yield nothing before the cache would be written, so
// the cache rows differ for them only in whether a good cache was published first: they run
// against one cache row of each kind (slow_server_cache_rows).
const ServerRow kSlowServerRows[] = {
    {"stall", [] { return HttpsRoute{.stall_after = 0}; }, FetchOutcome::Failed, "time-out",
     1000ms},
    {"over_64_mib",
     [] {
       static const std::string big = padded_list(kDetectablesBodyCap + 4096);
       return HttpsRoute{.body = big};
     },
     FetchOutcome::Zero},
    {"gzip_bomb",
     [] {
       static const std::string bomb = gzip_bytes(padded_list(80ull * 1024 * 1024));
       return HttpsRoute{.headers = {{"Content-Encoding", "gzip"}}, .body = bomb};
     },
     FetchOutcome::Zero},
};

struct CacheRow {
  const char* name;
  std::optional<std::string> bytes;  // none: no cache file
  std::chrono::seconds age;          // of the file's last-write time (negative: in the future)
  bool good;                         // the bytes parse
  bool fresh;                        // no fetch expected
  const char* fault = nullptr;       // a file call that fails
  uint32_t code = 0;                 // with this code (an errno below 4096, else a Windows one)
  const char* said = nullptr;        // which the log line then names
};

const CacheRow kCacheRows[] = {
    {"fresh", kCachedList, 1h, true, true},
    {"just_under_24h", kCachedList, 24h - 1s, true, true},
    {"exactly_24h", kCachedList, 24h, true, false},
    {"stale_25h", kCachedList, 25h, true, false},
    {"in_future", kCachedList, -1h, true, false},
    {"missing", std::nullopt, 0s, false, false},
    {"unparsable_fresh", R"([{"name":"cut)", 1h, false, false},
    {"write_fails", kCachedList, 25h, true, false, "WriteFile", ENOSPC, "No space left on device"},
    {"replace_fails", kCachedList, 25h, true, false, "ReplaceFileW", 0x80070070, "There is not enough space on the disk."},
};

// A stale good cache (published, then the fetch) and none at all (only the fetch).
std::vector<CacheRow> slow_server_cache_rows() {
  std::vector<CacheRow> rows;
  for (const CacheRow& row : kCacheRows) {
    if (std::string_view(row.name) == "stale_25h" || std::string_view(row.name) == "missing") rows.push_back(row);
  }
  return rows;
}

// A private data folder, removed afterwards.
struct LoaderDir {
  fs::path path;
  LoaderDir() {
    std::string tmpl = (fs::temp_directory_path() / "games-db-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~LoaderDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path cache() const { return path / "games_detectable.json"; }
};

void set_mtime(const fs::path& p, core::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

// Records what a loader publishes.
struct Published {
  std::mutex mutex;
  std::vector<GamesDb> dbs;
  std::function<void(GamesDb)> sink() {
    return [this](GamesDb db) {
      std::lock_guard lock(mutex);
      dbs.push_back(std::move(db));
    };
  }
  std::vector<std::string> first_keys() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const GamesDb& db : dbs) {
      out.push_back(db.by_exe.count("cached.exe") ? "cached" : db.by_exe.count("f1.exe") ? "fetched" : "?");
    }
    return out;
  }
};

void wait_idle(const GamesDbLoader& loader) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (loader.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(loader.running()) << "the loader did not finish";
}

// The loader's lines of info level and above.
std::vector<std::string> loader_lines(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines()) {
    if (l.target == kGamesDbLogTarget && l.level <= core::log::Level::Info) out.push_back(l.message);
  }
  return out;
}

size_t list_requests() { return loader_server().request_count(kDetectablesPath); }

struct LoaderRig {
  LoaderDir dir;
  // Whole seconds, so that a cache's age is exact on any file system's time stamps. It moves only
  // when a test moves it: a fetch's deadline passes only then, however long the fetch takes.
  core::VirtualClock clock{std::chrono::time_point_cast<core::WallTime::duration>(
                               std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
                           /*auto_advance=*/false};
  Published published;
  GamesDbLoader loader;
  explicit LoaderRig(std::chrono::milliseconds read_timeout = 30'000ms)
      : loader(GamesDbLoaderOptions{.clock = &clock,
                                    .http_settings = loader_settings,
                                    .publish = published.sink(),
                                    .read_timeout = read_timeout}) {}
  void write_cache(const std::string& bytes, std::chrono::seconds age) {
    std::ofstream(dir.cache(), std::ios::binary) << bytes;
    set_mtime(dir.cache(), clock.wall_now() - age);
  }
  void start_and_wait() {
    loader.start(dir.path);
    wait_idle(loader);
  }
};

void PrintTo(const ServerRow& row, std::ostream* os) { *os << row.name; }
void PrintTo(const CacheRow& row, std::ostream* os) { *os << row.name; }

class LoaderTable : public ::testing::TestWithParam<std::tuple<ServerRow, CacheRow>> {
 protected:
  void TearDown() override { os::sim::FaultPlan::global().clear(); }
};

TEST_P(LoaderTable, FirstStart) {
  const auto& [server, cache] = GetParam();
  // A fresh cache sends no request, so its rows need no route (the big bodies take a while).
  if (!cache.fresh) loader_server().set_route(std::string(kDetectablesPath), server.route());
  LoaderRig rig(server.read_timeout);
  if (cache.bytes) rig.write_cache(*cache.bytes, cache.age);
  const auto mtime_before = mtime_of(rig.dir.cache());
  if (cache.fault) {
    os::sim::FaultPlan::global().add(
        {.call = cache.fault, .code = cache.code, .message = cache.code < 4096 ? "" : cache.said});
  }
  test::LogCapture logs(core::log::Level::Debug);
  const size_t requests_before = list_requests();
  const auto real_start = std::chrono::system_clock::now();

  rig.start_and_wait();

  const bool fetch = !cache.fresh;
  const bool fetched_ok = fetch && server.outcome == FetchOutcome::Ok;
  const bool rewritten = fetched_ok && !cache.fault;

  // Requests: one GET of the list with our User-Agent when the cache is not fresh.
  EXPECT_EQ(list_requests() - requests_before, fetch ? 1u : 0u);
  if (fetch) {
    auto reqs = loader_server().requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().header("user-agent"), "Vedur-Desktop");
  }

  // Published: the cached list first (when it parses), then the fetched one.
  std::vector<std::string> want_published;
  if (cache.good) want_published.push_back("cached");
  if (fetched_ok) want_published.push_back("fetched");
  EXPECT_EQ(rig.published.first_keys(), want_published);

  // The cache: rewritten only by a good fetch that could be written; otherwise untouched.
  if (rewritten) {
    EXPECT_EQ(test::slurp(rig.dir.cache()), kFetchedList);
    const auto m = mtime_of(rig.dir.cache());
    EXPECT_GE(m.tv_sec, std::chrono::system_clock::to_time_t(real_start) - 1);
  } else if (cache.bytes) {
    EXPECT_EQ(test::slurp(rig.dir.cache()), *cache.bytes);
    const auto m = mtime_of(rig.dir.cache());
    EXPECT_EQ(m.tv_sec, mtime_before.tv_sec);
    EXPECT_EQ(m.tv_nsec, mtime_before.tv_nsec);
  } else {
    EXPECT_FALSE(fs::exists(rig.dir.cache()));
  }
  // No temporary file is left behind.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(rig.dir.path)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, (cache.bytes || rewritten) ? 1u : 0u);

  // Log lines.
  auto lines = loader_lines(logs);
  size_t i = 0;
  auto next_line = [&]() -> std::string { return i < lines.size() ? lines[i++] : "<none>"; };
  if (cache.good) {
    EXPECT_EQ(next_line(), "[GamesDb] Loaded 2 executables from cache");
  }
  if (fetch) {
    switch (server.outcome) {
      case FetchOutcome::Ok: {
        EXPECT_EQ(next_line(), "[GamesDb] Fetched detectables: 3 executables");
        if (cache.fault) {
          std::string line = next_line();
          EXPECT_EQ(line.rfind("[GamesDb] Failed to write detectables cache: ", 0), 0u) << line;
          EXPECT_NE(line.find(cache.said), std::string::npos) << line;
        }
        break;
      }
      case FetchOutcome::Failed: {
        std::string line = next_line();
        EXPECT_EQ(line.rfind("[GamesDb] Detectables fetch failed: ", 0), 0u) << line;
        EXPECT_NE(line.find(server.failure), std::string::npos) << line;
        break;
      }
      case FetchOutcome::Zero:
        EXPECT_EQ(next_line(), "[GamesDb] Detectables fetch parsed to zero entries; keeping current");
        break;
    }
  }
  EXPECT_EQ(i, lines.size()) << "unexpected line: " << (i < lines.size() ? lines[i] : "");
}

std::string loader_row_name(const ::testing::TestParamInfo<std::tuple<ServerRow, CacheRow>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(
    ServerByCache, LoaderTable,
    ::testing::Combine(::testing::ValuesIn(kServerRows), ::testing::ValuesIn(kCacheRows)),
    loader_row_name);

INSTANTIATE_TEST_SUITE_P(
    SlowServerByCache, LoaderTable,
    ::testing::Combine(::testing::ValuesIn(kSlowServerRows), ::testing::ValuesIn(slow_server_cache_rows())),
    loader_row_name);

// A fresh cache that the first start cannot parse says nothing about the list: that start
// fetches, and so does every later start until a good cache has been written; then the
// ordinary day rule holds again.
TEST(GamesDbLoader, UnparsableFreshCacheIsFetchedAgainUntilAGoodCacheIsWritten) {
  LoaderRig rig;
  rig.write_cache("{not a list", 1h);
  const std::string route(kDetectablesPath);
  const size_t before = list_requests();

  loader_server().set_route(route, HttpsRoute{.status = 503});
  rig.start_and_wait();
  EXPECT_EQ(list_requests() - before, 1u);

  rig.clock.advance(3600s);
  loader_server().set_route(route, HttpsRoute{.body = "[]"});
  rig.start_and_wait();
  EXPECT_EQ(list_requests() - before, 2u);
  EXPECT_EQ(test::slurp(rig.dir.cache()), "{not a list");

  rig.clock.advance(3600s);
  loader_server().set_route(route, HttpsRoute{.body = kFetchedList});
  rig.start_and_wait();
  EXPECT_EQ(list_requests() - before, 3u);
  EXPECT_EQ(test::slurp(rig.dir.cache()), kFetchedList);

  rig.clock.advance(3600s);
  rig.start_and_wait();
  EXPECT_EQ(list_requests() - before, 3u);  // the new cache is fresh
  EXPECT_EQ(rig.published.first_keys(), (std::vector<std::string>{"fetched"}));
}

// Starts pass once per 3600 whole seconds of the monotonic clock; only the first reads the
// cache.
TEST(GamesDbLoader, StartsPassOnceAnHourAndOnlyTheFirstReadsTheCache) {
  LoaderRig rig;
  rig.write_cache(kCachedList, 1h);
  test::LogCapture logs;
  std::atomic<int> spawns{0};
  core::set_thread_start_fault([&](std::string_view name) {
    if (name == "games-db") ++spawns;
    return 0;
  });
  rig.start_and_wait();
  EXPECT_EQ(spawns.load(), 1);

  rig.clock.advance(3599'900ms);  // 3599.9 s: still too soon
  rig.start_and_wait();
  EXPECT_EQ(spawns.load(), 1);

  rig.clock.advance(100ms);
  rig.write_cache(kFetchedList, 1h);  // a later start does not read it
  const size_t before = list_requests();
  rig.start_and_wait();
  core::set_thread_start_fault(nullptr);
  EXPECT_EQ(spawns.load(), 2);
  EXPECT_EQ(list_requests(), before);  // fresh: no request
  EXPECT_EQ(rig.published.first_keys(), (std::vector<std::string>{"cached"}));
  EXPECT_EQ(loader_lines(logs),
            (std::vector<std::string>{"[GamesDb] Loaded 2 executables from cache"}));
}

TEST(GamesDbLoader, TwoFirstCallsAtOnceStartOneThreadThatReadsTheCache) {
  LoaderRig rig;
  rig.write_cache(kCachedList, 1h);
  test::LogCapture logs;
  std::atomic<int> spawns{0};
  core::set_thread_start_fault([&](std::string_view name) {
    if (name == "games-db") ++spawns;
    return 0;
  });
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      rig.loader.start(rig.dir.path);
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  wait_idle(rig.loader);
  core::set_thread_start_fault(nullptr);
  EXPECT_EQ(spawns.load(), 1);
  EXPECT_EQ(loader_lines(logs),
            (std::vector<std::string>{"[GamesDb] Loaded 2 executables from cache"}));
}

// A start an hour after one whose loader still runs starts nothing, yet moves the last start.
TEST(GamesDbLoader, StartWhileLoaderRunsStartsNothingAndMovesTheHour) {
  LoaderRig rig;
  std::atomic<int> spawns{0};
  core::set_thread_start_fault([&](std::string_view name) {
    if (name == "games-db") ++spawns;
    return 0;
  });
  loader_server().set_route(std::string(kDetectablesPath), HttpsRoute{.status = 404});
  os::sim::FaultPlan::global().add({.call = "http.get", .kind = os::sim::FaultKind::Hang});
  rig.loader.start(rig.dir.path);  // no cache: fetches, and hangs there
  EXPECT_TRUE(rig.loader.running());

  rig.clock.advance(3600s);
  rig.loader.start(rig.dir.path);
  EXPECT_EQ(spawns.load(), 1);

  os::sim::FaultPlan::global().clear();  // the slow response ends
  wait_idle(rig.loader);
  rig.clock.advance(1800s);
  rig.loader.start(rig.dir.path);  // 1800 s after the start that found it running
  EXPECT_FALSE(rig.loader.running());
  EXPECT_EQ(spawns.load(), 1);

  rig.clock.advance(1800s);
  rig.start_and_wait();
  core::set_thread_start_fault(nullptr);
  EXPECT_EQ(spawns.load(), 2);
}

TEST(GamesDbLoader, ThreadThatCannotStartIsLoggedAndRetriedAnHourLater) {
  LoaderRig rig;
  loader_server().set_route(std::string(kDetectablesPath), HttpsRoute{.body = kFetchedList});
  test::LogCapture logs;
  core::set_thread_start_fault([](std::string_view name) { return name == "games-db" ? EAGAIN : 0; });
  rig.loader.start(rig.dir.path);
  EXPECT_FALSE(rig.loader.running());
  rig.clock.advance(3599s);
  rig.loader.start(rig.dir.path);
  auto errors = logs.messages_at(core::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("[GamesDb] loader thread failed to spawn: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(" \u2014 detection stays on the built-in seed"), std::string::npos);

  core::set_thread_start_fault(nullptr);
  rig.clock.advance(1s);
  rig.write_cache(kCachedList, 25h);
  rig.start_and_wait();
  // The start whose thread failed was the first: the retry does not read the cache, it only
  // finds it stale and fetches.
  EXPECT_EQ(rig.published.first_keys(), (std::vector<std::string>{"fetched"}));
  EXPECT_EQ(logs.messages_at(core::log::Level::Error).size(), 1u);
}

TEST(GamesDbLoader, NoHostSetFailsTheFetchClearly) {
  Published published;
  LoaderDir dir;
  core::VirtualClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)), /*auto_advance=*/false);
  GamesDbLoader loader(GamesDbLoaderOptions{
      .clock = &clock, .http_settings = [] { return os::net::HttpSettings{}; },
      .publish = published.sink()});
  test::LogCapture logs;
  loader.start(dir.path / "not" / "yet");
  wait_idle(loader);
  auto lines = loader_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[GamesDb] Detectables fetch failed: ", 0), 0u) << lines[0];
  EXPECT_TRUE(fs::is_directory(dir.path / "not" / "yet"));  // the data folder is made
  EXPECT_TRUE(published.dbs.empty());
}

// Waits (up to a generous bound) until `ready` holds.
bool loader_wait_for(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return ready();
}

// A server that answers "100 Continue" every 100 ms and nothing more: each interim answer is
// data, so the read time-out never fires. The whole request has a deadline on the loader's
// clock; it ends the fetch with a line saying so, and a later start runs again.
TEST(GamesDbLoader, AnAnswerThatNeverEndsIsGivenUpAtTheDeadline) {
  LoaderRig rig;
  test::LogCapture logs;
  const std::string route(kDetectablesPath);
  loader_server().set_route(route, HttpsRoute{.interim_interval = 100ms});
  const size_t interims = loader_server().interim_responses();

  rig.loader.start(rig.dir.path);
  ASSERT_TRUE(loader_wait_for([&] { return loader_server().interim_responses() >= interims + 3; }));
  rig.clock.advance(kDetectablesFetchDeadline - 1s);
  const size_t later = loader_server().interim_responses();
  ASSERT_TRUE(loader_wait_for([&] { return loader_server().interim_responses() >= later + 3; }));
  EXPECT_TRUE(rig.loader.running());  // a second before the deadline, still waiting

  rig.clock.advance(1s);
  wait_idle(rig.loader);
  EXPECT_EQ(loader_lines(logs),
            (std::vector<std::string>{"[GamesDb] Detectables fetch failed: no complete answer within 300 s"}));
  EXPECT_TRUE(rig.published.dbs.empty());
  EXPECT_FALSE(fs::exists(rig.dir.cache()));

  loader_server().set_route(route, HttpsRoute{.body = kFetchedList});
  rig.clock.advance(3600s);
  rig.start_and_wait();
  EXPECT_EQ(rig.published.first_keys(), (std::vector<std::string>{"fetched"}));
}

// Without the thread that holds the deadline the request is not sent: the fetch fails with a
// line, and the next start an hour later fetches.
TEST(GamesDbLoader, AFetchWhoseDeadlineCannotBeHeldIsNotSent) {
  LoaderRig rig;
  test::LogCapture logs;
  loader_server().set_route(std::string(kDetectablesPath), HttpsRoute{.body = kFetchedList});
  const size_t before = list_requests();
  core::set_thread_start_fault([](std::string_view name) { return name == "games-db-limit" ? EAGAIN : 0; });
  rig.start_and_wait();
  core::set_thread_start_fault(nullptr);
  EXPECT_EQ(list_requests(), before);
  auto lines = loader_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[GamesDb] Detectables fetch failed: cannot time the request: ", 0), 0u) << lines[0];
  EXPECT_TRUE(rig.published.dbs.empty());

  rig.clock.advance(3600s);
  rig.start_and_wait();
  EXPECT_EQ(list_requests(), before + 1);
  EXPECT_EQ(rig.published.first_keys(), (std::vector<std::string>{"fetched"}));
}

}  // namespace
}  // namespace vedur::capture::games
