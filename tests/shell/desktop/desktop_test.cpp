// The real program with its GTK window on this test's X server (xvfb-run) and session bus
// (dbus-run-session), used as a person and their desktop would: the window closed through the
// window-manager protocol, moved and resized by xdotool, its shape and icon read back from the
// X server, its tray item seen and clicked by a notification-area host on the bus
// (tests/peers/sni_host). Commands and events go over the control socket beside the window.

#include <gtest/gtest.h>

#ifndef VEDUR_NO_GTK_DESKTOP

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/desktop/x_display.h"
#include "shell/process/vedur_process.h"
#include "support/wait.h"
#include "sni_host.h"

extern char** environ;

namespace {

using namespace vedur::testing;
using namespace vedur::desktop_test;
using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kTitle = "Vedur";

bool wait_until(const std::function<bool()>& done) { return vedur::test::eventually(done); }

// Each part must follow the one before it in `text`.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t pos = 0;
  for (const auto& p : parts) {
    const size_t at = text.find(p, pos);
    ASSERT_NE(at, std::string::npos) << "missing (in order): " << p << "\n---\n" << text;
    pos = at + p.size();
  }
}

fs::path config_dir(const VedurHome& home) { return home.root / "config" / "com.vedur.desktop"; }
fs::path state_file(const VedurHome& home) { return config_dir(home) / ".window-state.json"; }

std::optional<json> saved_main(const VedurHome& home) {
  const std::string text = slurp(state_file(home));
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("main")) return std::nullopt;
  return parsed["main"];
}

bool xdotool(const std::string& args) { return std::system(("xdotool " + args + " </dev/null").c_str()) == 0; }

// What the program needs of this test's desktop: its display and session bus.
std::map<std::string, std::string> desktop_environment() {
  std::map<std::string, std::string> env{{"NO_AT_BRIDGE", "1"}};
  for (const char* k : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(k)) env[k] = v;
  }
  return env;
}

// The processes `pid` started that run the web engine's pages.
std::vector<pid_t> page_processes_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.starts_with("WebKitWebProc")) out.push_back(child);
    }
  }
  return out;
}

// Whether the process `pid` runs still (a zombie has ended: it waits only to be reaped).
bool process_runs(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The path the README's socat line connects to, as a shell reads it with the runtime folder
// `runtime` (none: XDG_RUNTIME_DIR unset): the lines of its example up to the socat line, with
// socat asked only to say where it would connect.
std::string readme_socat_path(const std::optional<fs::path>& runtime) {
  const std::string readme = slurp(fs::path(VEDUR_FIXTURES) / ".." / ".." / "README.md");
  const size_t socat = readme.find("\nsocat - UNIX-CONNECT:");
  const size_t block = readme.rfind("```sh\n", socat);
  if (socat == std::string::npos || block == std::string::npos) return "no socat example in the README";
  std::string script = readme.substr(block + 6, socat + 1 - (block + 6));
  const size_t line_end = readme.find('\n', socat + 1);
  script += "printf %s " + readme.substr(socat + 1 + std::strlen("socat - UNIX-CONNECT:"),
                                        line_end - (socat + 1 + std::strlen("socat - UNIX-CONNECT:")));
  const fs::path file = fs::temp_directory_path() / ("readme-socat-" + std::to_string(::getpid()) + ".sh");
  std::ofstream(file) << script << "\n";
  const std::string env = runtime ? "XDG_RUNTIME_DIR='" + runtime->string() + "'" : std::string();
  FILE* p = ::popen(("exec </dev/null; env -i PATH=/usr/bin:/bin " + env + " sh " + file.string()).c_str(), "r");
  std::string out;
  char buffer[512];
  for (size_t n; p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  if (p) ::pclose(p);
  fs::remove(file);
  return out;
}

// Starts xdotool with `args` (one run of a command chain); its process id, or -1.
pid_t spawn_xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv_strings = {"xdotool"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;  // no input of the test's
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = ::posix_spawnp(&pid, "xdotool", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The program with its window on this display, started with a control socket beside it.
class DesktopVedur {
 public:
  DesktopVedur(const VedurHome& home, XDisplay& x)
      : home_(home),
        x_(x),
        socket_(home.runtime() / "ctl.sock"),
        process_(home, {"--gtk", "--control-socket", socket_.string()}, environment()) {
    // These waits end at once, failing, when the program ends first.
    process_.eventually([&] {
      window_ = x_.find_window(process_.pid(), kTitle);
      auto g = window_ ? x_.geometry(window_) : std::nullopt;
      return g && g->viewable;
    });
    EXPECT_NE(window_, 0u) << "no window titled " << kTitle << "\n" << process_.err();
    client_ = std::make_unique<ControlClient>(socket_);
    EXPECT_TRUE(process_.eventually([&] { return log().find("[Frontend] front end loaded") != std::string::npos; }))
        << log();
  }

  unsigned long window() const { return window_; }
  VedurProcess& process() { return process_; }
  ControlClient& client() { return *client_; }
  std::string log() const { return slurp(home_.log_file()); }
  std::optional<XWindowGeometry> geometry() { return x_.geometry(window_); }
  bool viewable() {
    auto g = geometry();
    return g && g->viewable;
  }

 private:
  static std::map<std::string, std::string> environment() { return desktop_environment(); }

  const VedurHome& home_;
  XDisplay& x_;
  fs::path socket_;
  VedurProcess process_;
  unsigned long window_ = 0;
  std::unique_ptr<ControlClient> client_;
};

// Counts the times the window-state file is written (a whole file closed after writing, or a
// finished one renamed into place) in its folder.
class SaveCounter {
 public:
  explicit SaveCounter(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0) << dir;
  }
  ~SaveCounter() { ::close(fd_); }

  // Takes in what has happened; answers the saves so far and when the first was seen.
  int saves() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + off);
        if (e->len > 0 && std::string(e->name) == ".window-state.json") {
          if (saves_++ == 0) first_ = SteadyClock::now();
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return saves_;
  }
  SteadyClock::time_point first() const { return first_; }

 private:
  int fd_;
  int saves_ = 0;
  SteadyClock::time_point first_{};
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    wait_until([&] { return (x_ = XDisplay::open()) != nullptr; });
    ASSERT_TRUE(x_) << "no X display (the test runs under xvfb-run)";
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "no session bus (the test runs under dbus-run-session)";
  }

  std::unique_ptr<peers::SniHost> start_host() {
    std::string error;
    auto host = peers::SniHost::start({}, &error);
    EXPECT_TRUE(host) << error;
    return host;
  }

  std::unique_ptr<XDisplay> x_;
};

TEST_F(Desktop, CloseHidesToTheTrayOrQuits) {
  struct Row {
    const char* name;
    bool tray_host;
    bool close_to_tray;
    bool hides;
  };
  const Row rows[] = {
      {"a tray host and close_to_tray (the default)", true, true, true},
      {"a tray host, set_close_to_tray false", true, false, false},
      {"no tray host: the tray failed", false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VedurHome home;
    auto host = row.tray_host ? start_host() : nullptr;
    DesktopVedur vedur(home, *x_);
    ASSERT_NE(vedur.window(), 0u);
    if (host) {
      EXPECT_TRUE(host->wait_for_item(vedur::test::kPatience)) << "the item never registered";
    }
    if (!row.close_to_tray) {
      EXPECT_EQ(value(vedur.client().call("set_close_to_tray", {{"enabled", false}})), nullptr);
    }
    ASSERT_FALSE(fs::exists(state_file(home)));

    ASSERT_TRUE(x_->request_close(vedur.window()));
    if (row.hides) {
      EXPECT_TRUE(vedur.client().event("window-visibility-changed"));
      EXPECT_TRUE(wait_until([&] { return !vedur.viewable(); })) << "still shown";
      EXPECT_TRUE(fs::exists(state_file(home))) << "saved at once";
      EXPECT_TRUE(value(vedur.client().call("get_system_idle_ms")).is_number()) << "still running";
      EXPECT_EQ(vedur.log().find("[Exit]"), std::string::npos);
      EXPECT_EQ(value(vedur.client().call("quit_now")), nullptr);
      EXPECT_EQ(vedur.process().wait(), 0);
    } else {
      EXPECT_EQ(vedur.process().wait(), 0);
      EXPECT_TRUE(fs::exists(state_file(home))) << "saved at once";
      expect_in_order(vedur.log(), {"[app_lib::shell::window][INFO] [Exit] window closed — quitting",
                                    "[app_lib::shell::quit][INFO] [Exit] exit requested",
                                    "[app_lib::shell::quit][INFO] [Exit] shutting down"});
    }
    const std::string crash = slurp(home.crash_log());
    if (!row.tray_host) {
      expect_in_order(vedur.log(), {"[app_lib::shell::tray][ERROR] [Startup] tray icon unavailable (no "
                                    "StatusNotifier host on the session bus) — closing the window will quit",
                                    "[Startup] setup complete"});
      EXPECT_NE(crash.find("] tray icon unavailable: no StatusNotifier host on the session bus"), std::string::npos)
          << crash;
    } else {
      EXPECT_EQ(vedur.log().find("tray icon unavailable"), std::string::npos);
      EXPECT_EQ(crash, "");
    }
  }
}

// Twenty moves 100 ms apart are one burst: one save, a second after the last move, with the last
// position. The shape follows a resize, and the next start puts the window where it was left.
TEST_F(Desktop, MovesAreSavedOnceAndTheNextStartRestoresTheWindow) {
  VedurHome home;
  XWindowGeometry left{};
  {
    DesktopVedur vedur(home, *x_);
    ASSERT_NE(vedur.window(), 0u);
    // A move before the burst, saved once quiet: whatever the start itself moved or resized
    // came before it (the program takes the window's events in order) and is saved with it.
    ASSERT_TRUE(xdotool(fmt::format("windowmove {} 250 150", vedur.window())));
    ASSERT_TRUE(wait_until([&] {
      auto s = saved_main(home);
      return s && (*s)["x"] == 250 && (*s)["y"] == 150;
    })) << slurp(state_file(home));
    SaveCounter counter(config_dir(home));

    // One xdotool run makes the twenty moves, 100 ms apart (its own pauses: starting a process
    // per move can take longer than that on a busy machine), while this test watches for the
    // window at the last place.
    std::vector<std::string> chain;
    for (int i = 0; i < 20; ++i) {
      if (i > 0) chain.insert(chain.end(), {"sleep", "0.1"});
      chain.insert(chain.end(), {"windowmove", std::to_string(vedur.window()), std::to_string(300 + 11 * i),
                                 std::to_string(200 + 7 * i)});
    }
    const auto started = SteadyClock::now();
    const pid_t mover = spawn_xdotool(chain);
    ASSERT_GT(mover, 0);
    int mover_status = -1;
    // A chain that never ends (its X server gone quiet) is ended rather than waited on for ever.
    const bool mover_ended =
        vedur::test::eventually([&] { return ::waitpid(mover, &mover_status, WNOHANG) != 0; });
    if (!mover_ended) {
      ::kill(mover, SIGKILL);
      ::waitpid(mover, &mover_status, 0);
    }
    ASSERT_TRUE(mover_ended) << "xdotool did not end";
    ASSERT_TRUE(WIFEXITED(mover_status) && WEXITSTATUS(mover_status) == 0) << "xdotool failed";
    const auto moved = SteadyClock::now();
    ASSERT_TRUE(wait_until([&] {
      auto g = vedur.geometry();
      return g && g->x == 300 + 11 * 19 && g->y == 200 + 7 * 19;
    })) << "the window never reached the last place";
    // Nineteen pauses of 100 ms: a run that took 0.9 s longer may have paused for a second
    // somewhere, which ends a burst. Then the moves may have been saved in more than one burst:
    // the burst's own checks are left out (the debouncer's test holds them on a virtual clock)
    // and every other check is made.
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(moved - started);
    const bool one_burst = span < 1900ms + 900ms;
    if (!one_burst) {
      RecordProperty("burst_checks_left_out", 2);
      std::cout << "the twenty moves took " << span.count()
                << " ms on this busy machine: they may be more than one burst; the one-save and the "
                   "quiet-second checks are left out\n";
    }
    ASSERT_TRUE(wait_until([&] { return counter.saves() > 0; })) << "never saved";
    // A save comes a second after a move at the earliest; this test sees it when it has happened
    // or later. In one burst, the last move came after the nineteen pauses.
    EXPECT_GE(counter.first() - started, (one_burst ? 1900ms : 0ms) + 1s)
        << "saved before the burst had been quiet for a second";
    // Once saved with the last place, nothing more is saved (in one burst: nothing but that one).
    ASSERT_TRUE(wait_until([&] {
      auto s = saved_main(home);
      return s && (*s)["x"] == 300 + 11 * 19 && (*s)["y"] == 200 + 7 * 19;
    })) << slurp(state_file(home));
    const int saves = counter.saves();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(counter.saves(), saves) << "saved again after the last place was saved";
    if (one_burst) {
      EXPECT_EQ(counter.saves(), 1) << "one save for the burst";
    }
    auto saved = saved_main(home);
    ASSERT_TRUE(saved) << slurp(state_file(home));
    EXPECT_EQ((*saved)["x"], 300 + 11 * 19);
    EXPECT_EQ((*saved)["y"], 200 + 7 * 19);
    EXPECT_EQ((*saved)["width"], 1200);
    EXPECT_EQ((*saved)["height"], 800);
    EXPECT_TRUE(std::regex_search(slurp(state_file(home)),
                                  std::regex(R"(^\{"main":\{"width":\d+,"height":\d+,"x":-?\d+,"y":-?\d+,)"
                                             R"("prev_x":-?\d+,"prev_y":-?\d+,"maximized":false,"visible":true,)"
                                             R"("decorated":false,"fullscreen":false\}\}$)")))
        << slurp(state_file(home));

    // A resize and a move: saved together once quiet, and the corners follow the new size.
    ASSERT_TRUE(xdotool(fmt::format("windowsize {} 900 640", vedur.window())));
    ASSERT_TRUE(xdotool(fmt::format("windowmove {} 410 230", vedur.window())));
    EXPECT_TRUE(wait_until(
        [&] {
          auto s = saved_main(home);
          return s && (*s)["width"] == 900 && (*s)["height"] == 640 && (*s)["x"] == 410 && (*s)["y"] == 230;
        }))
        << slurp(state_file(home));
    auto g = vedur.geometry();
    ASSERT_TRUE(g);
    left = *g;
    EXPECT_EQ(left.width, 900);
    EXPECT_EQ(left.height, 640);
    EXPECT_TRUE(wait_until(
        [&] {
          auto shape = x_->bounding_shape(vedur.window());
          return !shape_covers(shape, 0, 0) && shape_covers(shape, 899, 320) && !shape_covers(shape, 899, 639);
        }))
        << "the shape does not follow the new size";

    ASSERT_TRUE(x_->request_close(vedur.window()));  // no tray: the close quits
    EXPECT_EQ(vedur.process().wait(), 0);
  }
  DesktopVedur again(home, *x_);
  ASSERT_NE(again.window(), 0u);
  std::optional<XWindowGeometry> g;
  EXPECT_TRUE(wait_until(
      [&] {
        g = again.geometry();
        return g && g->x == left.x && g->y == left.y && g->width == left.width && g->height == left.height;
      }))
      << "restored at " << (g ? fmt::format("{},{} {}x{}", g->x, g->y, g->width, g->height) : "nowhere")
      << ", left at " << fmt::format("{},{} {}x{}", left.x, left.y, left.width, left.height);
}

// The corners as the X server holds the window's shape: cut off while rounded, whole when the
// page turns rounding off, cut again when it turns it back on.
TEST_F(Desktop, TheCornersAreTheWindowsShape) {
  VedurHome home;
  DesktopVedur vedur(home, *x_);
  ASSERT_NE(vedur.window(), 0u);
  auto g = vedur.geometry();
  ASSERT_TRUE(g);
  const int w = g->width, h = g->height;
  EXPECT_EQ(w, 1200);
  EXPECT_EQ(h, 800);
  const std::vector<std::pair<int, int>> corners = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {1, 1}, {w - 2, h - 2}};
  const std::vector<std::pair<int, int>> inside = {{w / 2, 0}, {0, h / 2}, {w / 2, h / 2}, {w - 1, h / 2}, {w / 2, h - 1},
                                                   {8, 8}, {w - 9, h - 9}};
  auto rounded = [&](bool want) {
    auto shape = x_->bounding_shape(vedur.window());
    for (auto [x, y] : corners) {
      if (shape_covers(shape, x, y) == want) return false;
    }
    for (auto [x, y] : inside) {
      if (!shape_covers(shape, x, y)) return false;
    }
    return true;
  };
  EXPECT_TRUE(wait_until([&] { return rounded(true); })) << "the corners are not cut";
  EXPECT_EQ(value(vedur.client().call("set_window_rounded", {{"rounded", false}})), nullptr);
  EXPECT_TRUE(wait_until([&] { return rounded(false); })) << "the corners are still cut";
  EXPECT_EQ(value(vedur.client().call("set_window_rounded", {{"rounded", true}})), nullptr);
  EXPECT_TRUE(wait_until([&] { return rounded(true); })) << "the corners are not cut again";
}

// Every key the page may call answers in the window too; what GTK's settings and the X server
// tell reaches the page (the theme the user's settings ask for, where the pointer is).
TEST_F(Desktop, EveryAdmittedKeyAnswersAndTheDesktopsThemeAndPointerReachThePage) {
  VedurHome home;
  fs::create_directories(home.root / "config" / "gtk-3.0");
  std::ofstream(home.root / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  DesktopVedur vedur(home, *x_);
  ASSERT_NE(vedur.window(), 0u);
  EXPECT_EQ(value(vedur.client().call("plugin:window|theme")), "dark");
  for (auto [x, y] : {std::pair{321, 234}, std::pair{40, 1000}}) {
    ASSERT_TRUE(xdotool(fmt::format("mousemove {} {}", x, y)));
    EXPECT_EQ(value(vedur.client().call("plugin:window|cursor_position")), (json{{"x", x}, {"y", y}}));
  }
  // The file dialog waits for a person (the GTK suite answers one).
  const auto replies = call_admitted_keys(vedur.client(), {"plugin:dialog|open"});
  EXPECT_EQ(replies.size(), 111u);
  expect_admitted_keys_answer(replies);
  EXPECT_EQ(value(replies.at("plugin:app|bundle_type")), "exe");
  EXPECT_EQ(value(replies.at("plugin:window|is_enabled")), true);
  EXPECT_EQ(value(vedur.client().call("quit_now")), nullptr);
  EXPECT_EQ(vedur.process().wait(), 0);
}

// Started with its window and no socket asked for, the program listens beside the window where
// the README says (its socat line names that place, with the runtime folder set and without;
// the program runs without, where it falls back to a folder of its own under /tmp), says where
// on standard output, and holds its clients to the same rules as headless: a socket only its
// user reaches, and the page's permissions. Its exit ends the web engine's page processes
// before its last line: when the program has ended, so have they (left to themselves, they went
// on for a second or two).
TEST_F(Desktop, TheControlSocketListensBesideTheWindowAndTheExitEndsThePageProcessesFirst) {
  VedurHome home;
  const fs::path socket = fs::path("/tmp/com.vedur.desktop-" + std::to_string(::geteuid())) / "control.sock";
  EXPECT_EQ(readme_socat_path(home.runtime()), home.control_socket().string());
  EXPECT_EQ(readme_socat_path(std::nullopt), socket.string());

  auto env = desktop_environment();
  env["XDG_RUNTIME_DIR"] = "";
  VedurProcess vedur(home, {"--gtk"}, env);
  ControlClient client(socket, [&] { return vedur.end_report(); });
  EXPECT_EQ(client.hello()["app"], "Vedur");
  EXPECT_TRUE(vedur.eventually(
      [&] { return vedur.out().find("Vedur control socket: " + socket.string() + "\n") != std::string::npos; }))
      << vedur.out();
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Our page in "main" calls the program's commands, and no key the permissions leave out.
  EXPECT_EQ(value(client.call("take_launch_url")), nullptr);
  const json refused = client.call("plugin:dialog|message");
  EXPECT_EQ(refused["error"], "Command plugin:dialog|message not allowed by ACL") << refused.dump();
  // Another site's page calls nothing.
  EXPECT_EQ(value(client.op("page", {{"url", "https://example.com/"}}))["url"], "https://example.com/");
  EXPECT_EQ(client.call("take_launch_url")["error"], "Command take_launch_url not allowed by ACL");
  EXPECT_EQ(value(client.op("page", json::object()))["url"], "vedur-app://localhost/");

  std::vector<pid_t> pages;
  ASSERT_TRUE(vedur.eventually([&] { return !(pages = page_processes_of(vedur.pid())).empty(); }));
  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
  for (pid_t page : pages) EXPECT_FALSE(process_runs(page)) << "page process " << page << " outlived the program";
  const std::string log = slurp(home.log_file());
  const size_t last = log.rfind("\n[", log.size() - 2);
  EXPECT_NE(log.find("[app_lib::shell::quit][INFO] [Exit] ended ", last), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(socket)) << "the socket outlived the program";
}

// The README's screenshot line as Debian's `sh` (dash) runs it, on this test's display, with a
// `./run` that starts this build's program: it takes the screenshot, asks the program to quit,
// waits for it to end and ends with its code, 0 (dash has no job numbers to kill by).
TEST_F(Desktop, TheReadmesScreenshotLineQuitsTheProgramAndWaitsForIt) {
  const std::string readme = slurp(fs::path(VEDUR_FIXTURES) / ".." / ".." / "README.md");
  const size_t line = readme.find("\nxvfb-run -a ");
  ASSERT_NE(line, std::string::npos) << "no screenshot line in the README";
  const size_t end = readme.find('\n', line + 1);
  const size_t open = readme.find(" sh -c '", line);
  const size_t close = readme.rfind('\'', end);
  ASSERT_TRUE(open < end && close > open + 8 && close < end) << readme.substr(line + 1, end - line - 1);
  const std::string script = readme.substr(open + 8, close - (open + 8));

  VedurHome home;
  const fs::path here = home.root / "checkout";  // where the line runs: ./run, scripts/
  const fs::path run = here / "run";
  fs::create_directories(here / "scripts");
  std::ofstream(run) << "#!/bin/sh\necho $$ > program.pid\nexec '" << VEDUR_BINARY << "' \"$@\"\n";
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_symlink(fs::absolute(fs::path(VEDUR_FIXTURES) / ".." / ".." / "scripts" / "x11-screenshot"),
                     here / "scripts" / "x11-screenshot");

  std::map<std::string, std::string> env = desktop_environment();
  env["PATH"] = "/usr/bin:/bin";
  env["HOME"] = (home.root / "home").string();
  env["XDG_CONFIG_HOME"] = (home.root / "config").string();
  env["XDG_DATA_HOME"] = (home.root / "data").string();
  env["XDG_RUNTIME_DIR"] = home.runtime().string();
  env["LOCALAPPDATA"] = home.local().string();
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {"sh", "-c", script};
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path output = home.root / "sh-output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, here.c_str());
  pid_t shell = -1;
  const int spawned = ::posix_spawn(&shell, "/bin/sh", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);

  // However the test ends, the shell and the program it started end with it.
  int status = -1;
  bool shell_ended = false;
  auto program = [&]() -> pid_t {
    const std::string pid = slurp(here / "program.pid");
    return pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
  };
  struct EndAll {
    std::function<void()> fn;
    ~EndAll() { fn(); }
  } end_all{[&] {
    if (!shell_ended) {
      ::kill(shell, SIGKILL);
      ::waitpid(shell, &status, 0);
    }
    const pid_t pid = program();
    if (pid > 0 && process_runs(pid)) {
      ::kill(pid, SIGTERM);
      if (!wait_until([&] { return !process_runs(pid); })) ::kill(pid, SIGKILL);
    }
  }};

  shell_ended = wait_until([&] { return ::waitpid(shell, &status, WNOHANG) == shell; });
  ASSERT_TRUE(shell_ended) << "the line never ended\n" << slurp(output);
  const std::string said = slurp(output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << said;
  const pid_t pid = program();
  ASSERT_GT(pid, 0) << said;
  EXPECT_FALSE(process_runs(pid)) << "the program runs on after the line ended";
  EXPECT_TRUE(slurp(here / "shot.png").starts_with("\x89PNG\r\n\x1a\n")) << said;
  const std::string log = slurp(home.log_file());
  EXPECT_NE(log.find("[app_lib::shell::quit][INFO] [Exit] exit requested"), std::string::npos) << log;
  EXPECT_NE(log.find("[app_lib::shell::quit][INFO] [Exit] ended "), std::string::npos) << log;
}

// The window is the page's way in: a control socket that cannot be made (a file in its place,
// a folder that is not there) leaves the window to start without it, and the log and standard
// error say why. The file in its place is left as it was, and the signals still ask the program
// to exit.
TEST_F(Desktop, TheWindowStartsWithoutItsControlSocketAndSaysWhy) {
  struct Row {
    const char* name;
    bool file_in_place;            // a regular file at control.sock in the runtime folder
    const char* socket_env;        // VEDUR_CONTROL_SOCKET below the test's folder (null: unset)
    std::string why;               // {socket} is where the socket was to be
  };
  const Row rows[] = {
      {"a file in its place", true, nullptr, "control socket {socket} exists and is not a socket"},
      {"a folder that is not there", false, "missing/ctl.sock", "bind control socket {socket}: No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VedurHome home;
    auto env = desktop_environment();
    fs::path socket = home.control_socket();
    if (row.socket_env) {
      socket = home.root / row.socket_env;
      env["VEDUR_CONTROL_SOCKET"] = socket.string();
    }
    if (row.file_in_place) {
      fs::create_directories(socket.parent_path());
      fs::permissions(socket.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
      std::ofstream(socket) << "not a socket";
    }
    const std::string why = "no control socket beside the window: " +
                            std::regex_replace(row.why, std::regex("\\{socket\\}"), socket.string());

    VedurProcess vedur(home, {"--gtk"}, env);
    // The window, or a failed start's box, which would wait for its click.
    unsigned long window = 0;
    ASSERT_TRUE(vedur.eventually([&] {
      if (vedur.err().find("[message box]") != std::string::npos) return true;
      window = x_->find_window(vedur.pid(), kTitle);
      auto g = window ? x_->geometry(window) : std::nullopt;
      return g && g->viewable;
    })) << "no window titled " << kTitle;
    ASSERT_EQ(vedur.err().find("[message box]"), std::string::npos) << "the start failed:\n" << vedur.err();
    EXPECT_TRUE(vedur.eventually([&] { return slurp(home.log_file()).find("[Frontend] front end loaded") != std::string::npos; }))
        << slurp(home.log_file());
    const std::string log = slurp(home.log_file());
    EXPECT_NE(log.find("[shell_runtime][ERROR] " + why + "\n"), std::string::npos) << log;
    EXPECT_NE(vedur.err().find("Vedur: " + why + "\n"), std::string::npos) << vedur.err();
    EXPECT_EQ(vedur.out().find("Vedur control socket:"), std::string::npos) << vedur.out();
    if (row.file_in_place) {
      EXPECT_EQ(slurp(socket), "not a socket") << "the file in the socket's place was touched";
    }

    ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
    EXPECT_EQ(vedur.wait(), 0) << vedur.state_report();
  }
}

// A failed start's box waits for its click, but a termination signal ends the program at once by
// that signal, as one does while it winds down: the box of a start that failed to build (its
// single-instance lock cannot be opened) and that of a setup that failed (the window could not
// be made), each signal once.
TEST_F(Desktop, AFailedStartsBoxEndsOnATerminationSignal) {
  struct Box {
    const char* name;
    std::map<std::string, std::string> env;
    bool lock_is_a_folder;
    const char* text;  // how the box begins
  };
  const Box build_failed{"the build failed", {}, true,
                         "Vedur could not start.\n\nplugin single-instance: single instance: "};
  const Box setup_failed{"the setup failed",
                         {{"VEDUR_FAULTS", R"([{"call":"CreateWindowExW","message":"no desktop"}])"}},
                         false,
                         "Vedur hit an internal error before it finished starting.\n\nFailed to setup app: "
                         "CreateWindowExW failed"};
  const std::pair<const Box*, int> rows[] = {{&build_failed, SIGTERM}, {&setup_failed, SIGINT}, {&build_failed, SIGHUP}};
  for (const auto& [row_box, sig] : rows) {
    const Box& box = *row_box;
    {
      SCOPED_TRACE(fmt::format("{}, {}", box.name, strsignal(sig)));
      VedurHome home;
      if (box.lock_is_a_folder) {
        const fs::path runtime = home.runtime() / "com.vedur.desktop";
        fs::create_directories(runtime / "instance.lock");
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
      }
      auto env = desktop_environment();
      for (const auto& [k, v] : box.env) env[k] = v;
      VedurProcess vedur(home, {"--gtk"}, env);
      unsigned long shown = 0;
      ASSERT_TRUE(vedur.eventually([&] {
        shown = x_->find_window(vedur.pid(), "Vedur failed to start");
        auto g = shown ? x_->geometry(shown) : std::nullopt;
        return g && g->viewable;
      })) << "no box";
      expect_in_order(vedur.err(), {"[message box] Vedur failed to start\n", box.text});
      ASSERT_EQ(::kill(vedur.pid(), sig), 0);
      EXPECT_EQ(vedur.wait(), 128 + sig) << vedur.state_report();
    }
  }
}

// The tray item as a notification-area host sees it: id, title, the window's own icon, the two
// items with the page's labels; "show" and the host's secondary activation bring the hidden
// window back, "quit" ends the program with 0.
TEST_F(Desktop, TheTrayItemShowsTheWindowAndQuits) {
  VedurHome home;
  auto host = start_host();
  ASSERT_TRUE(host);
  DesktopVedur vedur(home, *x_);
  ASSERT_NE(vedur.window(), 0u);
  ASSERT_TRUE(host->wait_for_item(vedur::test::kPatience)) << "the item never registered\n" << vedur.log();

  std::string error;
  auto item = host->read_item(&error);
  ASSERT_TRUE(item) << error;
  EXPECT_EQ(item->id, "zivez-azur");
  EXPECT_EQ(item->title, "Vedur");
  EXPECT_EQ(item->status, "Active");
  EXPECT_EQ(fs::path(item->icon_theme_path).parent_path(), home.runtime())
      << "the image lies in the runtime folder: " << item->icon_theme_path;

  // The tray's image is the window's icon: the PNG the host reads equals _NET_WM_ICON.
  auto icon = host->read_icon(&error);
  ASSERT_TRUE(icon) << error;
  const std::vector<uint32_t> longs = x_->net_wm_icon(vedur.window());
  bool matched = false;
  for (size_t i = 0; i + 2 <= longs.size() && !matched;) {
    const uint32_t iw = longs[i], ih = longs[i + 1];
    if (iw == icon->width && ih == icon->height && i + 2 + size_t{iw} * ih <= longs.size()) {
      std::vector<uint8_t> rgba;
      for (size_t p = 0; p < size_t{iw} * ih; ++p) {
        const uint32_t argb = longs[i + 2 + p];
        rgba.insert(rgba.end(), {uint8_t(argb >> 16), uint8_t(argb >> 8), uint8_t(argb), uint8_t(argb >> 24)});
      }
      matched = rgba == icon->rgba;
    }
    i += 2 + size_t{iw} * ih;
  }
  EXPECT_TRUE(matched) << "no " << icon->width << "x" << icon->height << " _NET_WM_ICON equals the tray image";

  // The page's labels, verbatim.
  const json labels = {{"open", "Åpne Vedur ✓"}, {"quit", "Avslutt"}, {"settings", "S"},
                       {"edit", "E"},            {"view", "V"},       {"window", "W"}};
  EXPECT_EQ(value(vedur.client().call("set_shell_labels", {{"labels", labels}})), nullptr);
  std::vector<peers::SniMenuEntry> menu;
  auto labels_now = [&] {
    std::vector<std::string> out;
    auto read = host->read_menu(&error);
    if (read) menu = *read;
    for (const auto& e : menu) out.push_back(e.type == "separator" ? "--" : e.label);
    return out;
  };
  const std::vector<std::string> want = {"Åpne Vedur ✓", "--", "Avslutt"};
  EXPECT_TRUE(wait_until([&] { return labels_now() == want; })) << error;
  ASSERT_EQ(menu.size(), 3u);
  const int32_t show_id = menu[0].id, quit_id = menu[2].id;

  auto hide = [&] {
    ASSERT_TRUE(x_->request_close(vedur.window()));
    ASSERT_TRUE(vedur.client().event("window-visibility-changed"));
    ASSERT_TRUE(wait_until([&] { return !vedur.viewable(); })) << "still shown";
  };
  hide();
  ASSERT_TRUE(host->click(show_id, &error)) << error;
  EXPECT_TRUE(vedur.client().event("window-visibility-changed"));
  EXPECT_TRUE(wait_until([&] { return vedur.viewable(); })) << "the item \"show\" did not show the window";

  hide();
  ASSERT_TRUE(host->secondary_activate(&error)) << error;
  EXPECT_TRUE(vedur.client().event("window-visibility-changed"));
  EXPECT_TRUE(wait_until([&] { return vedur.viewable(); })) << "secondary activation did not show the window";

  ASSERT_TRUE(host->click(quit_id, &error)) << error;
  EXPECT_EQ(vedur.process().wait(), 0);
  const std::string log = vedur.log();
  EXPECT_EQ(log.find("[Exit] window closed"), std::string::npos) << log;
  expect_in_order(log, {"[app_lib::shell::quit][INFO] [Exit] exit requested",
                        "[app_lib::shell::quit][INFO] [Exit] shutting down"});
}

// A link to another file, or a FIFO, where the tray writes its image: the tray is built all the
// same (the host shows its default picture), the log says why, and what stands there is left.
TEST_F(Desktop, ALinkOrAFifoInPlaceOfTheTrayImageLeavesTheTrayWithoutIt) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link");
    VedurHome home;
    const fs::path notes = home.root / "home" / "notes.txt";
    std::ofstream(notes) << "the user's own notes";
    const fs::path folder = home.runtime() / "com.vedur.desktop";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path image = folder / "zivez-azur-1.png";
    if (fifo) {
      ASSERT_EQ(::mkfifo(image.c_str(), 0600), 0);
    } else {
      fs::create_symlink(notes, image);
    }
    auto host = start_host();
    ASSERT_TRUE(host);
    DesktopVedur vedur(home, *x_);
    ASSERT_NE(vedur.window(), 0u);
    ASSERT_TRUE(host->wait_for_item(vedur::test::kPatience)) << "the item never registered\n" << vedur.log();
    EXPECT_NE(vedur.log().find("[app_lib::os::shell::tray][WARN] tray icon image not written, the desktop shows its "
                               "default: " + image.string() + " is " + (fifo ? "a FIFO" : "a link to " + notes.string())),
              std::string::npos)
        << vedur.log();
    EXPECT_EQ(value(vedur.client().call("quit_now")), nullptr);
    EXPECT_EQ(vedur.process().wait(), 0);
    EXPECT_EQ(vedur.log().find("tray icon unavailable"), std::string::npos) << vedur.log();
    EXPECT_EQ(slurp(notes), "the user's own notes");
    EXPECT_TRUE(fifo ? fs::is_fifo(fs::symlink_status(image)) : fs::is_symlink(fs::symlink_status(image)));
  }
}

}  // namespace

#else

TEST(Desktop, NotBuilt) { GTEST_SKIP() << "built without the GTK backend"; }

#endif
