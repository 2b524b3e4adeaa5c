// The real program installed under a hostile path: at start it registers its URL handler, a
// real `xdg-open` of a vedur:// URL starts it a second time, which hands the URL to the running
// instance, and the page (a control connection) receives it. Autostart toggles over the same
// connection.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "support/x_displays.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// Starts argv[0] (looked up on PATH) with exactly the environment `env`, standard input
// /dev/null and both outputs to `out_file`; answers its process id (-1 when it did not start).
pid_t spawn_with_env(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& out_file) {
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end; answers its exit status and what it printed.
std::pair<int, std::string> run_with_env(std::vector<std::string> argv, std::vector<std::string> env,
                                         const fs::path& out_file) {
  pid_t pid = spawn_with_env(std::move(argv), std::move(env), out_file);
  if (pid < 0) return {-1, "spawn failed"};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out_file)};
}

// The environment of the home's user session (no display: headless).
std::vector<std::string> session_environment(const VedurHome& home) {
  return {"PATH=/usr/bin:/bin",
          "HOME=" + (home.root / "home").string(),
          "XDG_CONFIG_HOME=" + (home.root / "config").string(),
          "XDG_DATA_HOME=" + (home.root / "data").string(),
          "XDG_RUNTIME_DIR=" + home.runtime().string(),
          "LOCALAPPDATA=" + home.local().string()};
}

// The built program, placed at `dir`/vedur (a hard link where the file system allows, else a
// copy), started headless with the home's environment.
class InstalledVedur {
 public:
  InstalledVedur(const VedurHome& home, const fs::path& dir) : home_(home) {
    fs::create_directories(dir);
    exe_ = dir / "vedur";
    std::error_code ec;
    if (!fs::exists(exe_)) {
      fs::create_hard_link(VEDUR_BINARY, exe_, ec);
      if (ec) fs::copy_file(VEDUR_BINARY, exe_, ec);
    }
    EXPECT_FALSE(ec) << ec.message();
    pid_ = spawn_with_env({exe_.string(), "--headless"}, environment(), home.root / "out.txt");
    EXPECT_GT(pid_, 0);
  }
  ~InstalledVedur() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The environment of this user session (no display: headless).
  std::vector<std::string> environment() const { return session_environment(home_); }

  // Ends the program through quit_now; answers its exit code.
  std::optional<int> quit(ControlClient& client) {
    client.send("quit_now");
    std::optional<int> code;
    (void)vedur::test::eventually([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      pid_ = -1;
      code = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
      return true;
    });
    return code;
  }

  const fs::path& exe() const { return exe_; }

 private:
  const VedurHome& home_;
  fs::path exe_;
  pid_t pid_ = -1;
};

constexpr const char* kEntry = "com.vedur.desktop.url-handler.desktop";

// The program has registered its handler: the entry is valid and the desktop names it.
void expect_registered(const VedurHome& home, const InstalledVedur& vedur) {
  fs::path entry = home.root / "data" / "applications" / kEntry;
  ASSERT_TRUE(fs::exists(entry));
  // The default is set off the start path: wait for xdg-mime's record of it.
  const std::string line = std::string("x-scheme-handler/vedur=") + kEntry;
  EXPECT_TRUE(vedur::test::eventually(
      [&] { return slurp(home.root / "config" / "mimeapps.list").find(line) != std::string::npos; }));
  auto [status, out] = run_with_env({"desktop-file-validate", entry.string()}, vedur.environment(), home.root / "v.txt");
  EXPECT_EQ(status, 0) << out << slurp(entry);
  auto [qs, name] = run_with_env({"xdg-mime", "query", "default", "x-scheme-handler/vedur"}, vedur.environment(),
                                 home.root / "q.txt");
  EXPECT_EQ(qs, 0);
  EXPECT_EQ(name, std::string(kEntry) + "\n");
}

// A real xdg-open of the URL, on the desktop `desktop`, reaches the running program.
void expect_url_reaches(const VedurHome& home, InstalledVedur& vedur, ControlClient& client, const std::string& desktop) {
  const std::string url = "vedur://x?a=1|b";
  std::vector<std::string> env = vedur.environment();
  env.push_back("XDG_CURRENT_DESKTOP=" + desktop);
  auto [status, out] = run_with_env({"xdg-open", url}, env, home.root / "open.txt");
  EXPECT_EQ(status, 0) << out;
  auto event = client.event("deep-link-url");
  ASSERT_TRUE(event) << out;
  EXPECT_EQ((*event)["payload"], url);
}

}  // namespace

TEST(DesktopLinks, XdgOpenOfAVedurUrlReachesTheRunningInstanceInstalledUnderAHostilePath) {
  VedurHome home;
  // Spaces, quotes, '$', '`', non-ASCII. (GLib's launcher looks the program up without undoing
  // "%%", so a '%' in the path is covered by the entry tests below instead.)
  InstalledVedur vedur(home, home.root / "Program Files" / "V\xC3\xAD\xC3\xB0 \"q\" 'a' $x `y`");
  ControlClient client(home.control_socket());
  EXPECT_EQ(value(client.call("take_launch_url")), nullptr);
  expect_registered(home, vedur);
  // With a desktop whose opener reads the entry by the Desktop Entry rules (GLib's, through gio).
  expect_url_reaches(home, vedur, client, "GNOME");
  EXPECT_EQ(vedur.quit(client), 0);
}

// With no known desktop, xdg-open's own fallback reads the entry itself (it needs a display:
// a private X server) and takes the Exec line's first word as the program: a program installed
// under a path that needs no quoting gets the link.
TEST(DesktopLinks, XdgOpenWithNoKnownDesktopHandsTheUrlToTheRunningInstance) {
  vedur::test::PrivateXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  VedurHome home;
  InstalledVedur vedur(home, home.root / "opt" / "v-1.2_V\xC3\xAD\xC3\xB0");
  ControlClient client(home.control_socket());
  EXPECT_EQ(value(client.call("take_launch_url")), nullptr);
  expect_registered(home, vedur);
  const std::string entry = slurp(home.root / "data" / "applications" / kEntry);
  EXPECT_NE(entry.find("\nExec=" + vedur.exe().string() + " %u\n"), std::string::npos) << entry;

  // The session's environment, with a display and no desktop named in any way.
  std::vector<std::string> env = vedur.environment();
  env.push_back("DISPLAY=" + x.display());
  const std::string url = "vedur://invite/abc?x=1&y=%20|z";
  auto [status, out] = run_with_env({"xdg-open", url}, env, home.root / "open.txt");
  ASSERT_EQ(status, 0) << out;  // a failed open delivers nothing: no need to wait for it
  auto event = client.event("deep-link-url");
  ASSERT_TRUE(event) << out;
  EXPECT_EQ((*event)["payload"], url);
  EXPECT_EQ(vedur.quit(client), 0);
}

TEST(DesktopLinks, HandlerAndAutostartEntriesOfAProgramUnderAPercentPath) {
  VedurHome home;
  InstalledVedur vedur(home, home.root / "100% \"real\" \\ $HOME V\xC3\xAD\xC3\xB0");
  ControlClient client(home.control_socket());
  expect_registered(home, vedur);
  std::string entry = slurp(home.root / "data" / "applications" / kEntry);
  EXPECT_NE(entry.find("Exec=\"" + (home.root).string() + "/100%% \\\\\"real\\\\\" \\\\\\\\ \\\\$HOME V\xC3\xAD\xC3\xB0/vedur\" %u\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vedur;\n"), std::string::npos) << entry;

  // Autostart over the page's commands.
  const fs::path autostart = home.root / "config" / "autostart" / "com.vedur.desktop.desktop";
  EXPECT_EQ(value(client.call("plugin:autostart|is_enabled")), false);
  EXPECT_EQ(value(client.call("plugin:autostart|enable")), nullptr);
  EXPECT_EQ(value(client.call("plugin:autostart|is_enabled")), true);
  ASSERT_TRUE(fs::exists(autostart));
  auto [status, out] = run_with_env({"desktop-file-validate", autostart.string()}, vedur.environment(), home.root / "v.txt");
  EXPECT_EQ(status, 0) << out;
  std::string text = slurp(autostart);
  EXPECT_NE(text.find("\nName=Vedur\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + home.root.string() + "/100%% \\\\\"real\\\\\" \\\\\\\\ \\\\$HOME V\xC3\xAD\xC3\xB0/vedur\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(value(client.call("plugin:autostart|disable")), nullptr);
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_EQ(value(client.call("plugin:autostart|is_enabled")), false);
  EXPECT_EQ(vedur.quit(client), 0);
}

TEST(DesktopLinks, ASecondStartLeavesTheEntryAloneAndAMovedProgramTakesItBack) {
  VedurHome home;
  const fs::path entry = home.root / "data" / "applications" / kEntry;
  {
    InstalledVedur first(home, home.root / "a");
    ControlClient client(home.control_socket());
    expect_registered(home, first);
    EXPECT_EQ(first.quit(client), 0);
  }
  auto written = fs::last_write_time(entry);
  // Another program takes the scheme meanwhile; the same install starting again does not fight it.
  {
    InstalledVedur again(home, home.root / "a");
    auto [s, o] = run_with_env({"xdg-mime", "default", "other.desktop", "x-scheme-handler/vedur"}, again.environment(),
                               home.root / "d.txt");
    ASSERT_EQ(s, 0) << o;
    ControlClient client(home.control_socket());
    EXPECT_EQ(again.quit(client), 0);
    EXPECT_EQ(fs::last_write_time(entry), written);
  }
  {
    InstalledVedur moved(home, home.root / "b c");
    ControlClient client(home.control_socket());
    expect_registered(home, moved);
    EXPECT_NE(slurp(entry).find("/b c/vedur\" %u"), std::string::npos) << slurp(entry);
    EXPECT_EQ(moved.quit(client), 0);
  }
}

namespace {

// A file that can run, standing where the program was: what an update or a rebuild leaves.
void put_program(const fs::path& at, const std::string& marker) {
  fs::path fresh = at;
  fresh += ".new";
  std::ofstream(fresh) << "#!/bin/sh\n# " << marker << "\n";
  fs::permissions(fresh, fs::perms::owner_all);
  fs::rename(fresh, at);  // in place, as installers and linkers do: the running file loses its name
}

}  // namespace

TEST(DesktopLinks, AutostartNamesThePathTheProgramStartedFromOrRefusesWhenNothingCanStartThere) {
  VedurHome home;
  InstalledVedur vedur(home, home.root / "opt");
  ControlClient client(home.control_socket());
  const fs::path autostart = home.root / "config" / "autostart" / "com.vedur.desktop.desktop";
  const std::string exec_line = "\nExec=" + vedur.exe().string() + "\n";

  // Replaced while running: the entry names the path, which starts what stands there now.
  put_program(vedur.exe(), "the update");
  EXPECT_EQ(value(client.call("plugin:autostart|enable")), nullptr);
  EXPECT_EQ(value(client.call("plugin:autostart|is_enabled")), true);
  std::string text = slurp(autostart);
  EXPECT_NE(text.find(exec_line), std::string::npos) << text;
  EXPECT_EQ(text.find("deleted"), std::string::npos) << text;
  auto [status, out] = run_with_env({"desktop-file-validate", autostart.string()}, vedur.environment(), home.root / "v.txt");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(value(client.call("plugin:autostart|disable")), nullptr);

  // Nothing that can start stands there: refused, with why, and nothing is written.
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"removed", [&] { fs::remove(vedur.exe()); }},
      {"a file that cannot run", [&] { std::ofstream(vedur.exe()) << "notes"; }},
      {"a folder", [&] {
         fs::remove(vedur.exe());
         fs::create_directory(vedur.exe());
         fs::permissions(vedur.exe(), fs::perms::owner_all);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(vedur.exe(), ec);
    c.make();
    json reply = client.call("plugin:autostart|enable");
    ASSERT_EQ(reply["type"], "reject") << reply.dump();
    const std::string error = reply["error"];
    EXPECT_NE(error.find(vedur.exe().string()), std::string::npos) << error;
    EXPECT_NE(error.find("could never start"), std::string::npos) << error;
    EXPECT_EQ(value(client.call("plugin:autostart|is_enabled")), false);
    EXPECT_FALSE(fs::exists(autostart));
  }
  EXPECT_EQ(vedur.quit(client), 0);
}

TEST(DesktopLinks, AProgramWhoseFileWasReplacedBeforeItsStartRegistersItsHandlerOnlyWhereOneCanStart) {
  VedurHome home;
  const fs::path dir = home.root / "opt";
  fs::create_directories(dir);
  const fs::path exe = dir / "vedur";
  const fs::path entry = home.root / "data" / "applications" / kEntry;

  for (bool program_there : {false, true}) {
    SCOPED_TRACE(program_there ? "a program stands there" : "nothing stands there");
    // The program runs from a file that lost its name before it started.
    std::error_code ec;
    fs::remove(exe, ec);
    fs::create_hard_link(VEDUR_BINARY, exe, ec);
    if (ec) fs::copy_file(VEDUR_BINARY, exe, ec);
    ASSERT_FALSE(ec) << ec.message();
    int fd = ::open(exe.c_str(), O_RDONLY);  // inherited by the child, which runs it
    ASSERT_GE(fd, 0);
    if (program_there) {
      put_program(exe, "the rebuild");
    } else {
      fs::remove(exe);
    }
    pid_t pid = spawn_with_env({"/proc/self/fd/" + std::to_string(fd), "--headless"}, session_environment(home),
                               home.root / "out.txt");
    ::close(fd);
    ASSERT_GT(pid, 0);
    ControlClient client(home.control_socket());
    if (program_there) {
      // Written naming the path, and made the default (off the start path: wait for it).
      const std::string line = std::string("x-scheme-handler/vedur=") + kEntry;
      EXPECT_TRUE(vedur::test::eventually(
          [&] { return slurp(home.root / "config" / "mimeapps.list").find(line) != std::string::npos; }));
      std::string text = slurp(entry);
      EXPECT_NE(text.find("\nExec=" + exe.string() + " %u\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("deleted"), std::string::npos) << text;
    } else {
      const std::string line = "URL handler not registered: " + exe.string() + " was removed";
      (void)vedur::test::eventually([&] { return slurp(home.log_file()).find(line) != std::string::npos; });
      EXPECT_NE(slurp(home.log_file()).find(line), std::string::npos) << slurp(home.log_file());
      EXPECT_FALSE(fs::exists(entry));
    }
    client.send("quit_now");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}
