// The real program: a GTK start that cannot happen (no GTK backend in this build, or no
// display for it) takes the failed-start path.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "os/shell/backend.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int code = -1;
  std::string output;  // standard output and error together
  fs::path crash_log;  // where the crash log was to be (the folder is gone by now)
  std::string crash;   // what it held
};

// Runs the program with `args` (a shell text that may go on after the program) in a private
// home, DISPLAY and WAYLAND_DISPLAY unset, until it ends.
Outcome run_vedur(const std::string& args) {
  fs::path home = fs::temp_directory_path() / fmt::format("vedur-start-{}", ::getpid());
  fs::remove_all(home);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::string cmd = fmt::format(
      "cd '{0}' && env -u DISPLAY -u WAYLAND_DISPLAY HOME='{0}' XDG_RUNTIME_DIR='{0}/run' "
      "LOCALAPPDATA='{0}/local' XDG_CONFIG_HOME='{0}/config' XDG_DATA_HOME='{0}/data' "
      "timeout 60 '{1}' 2>&1 {2}",
      home.string(), VEDUR_BINARY, args);
  Outcome out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.output.append(buf.data(), n);
  int status = ::pclose(p);
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.crash_log = home / "local" / "com.vedur.desktop" / "logs" / "crash.log";
  std::ifstream crash(out.crash_log);
  out.crash.assign(std::istreambuf_iterator<char>(crash), std::istreambuf_iterator<char>());
  fs::remove_all(home);
  return out;
}

}  // namespace

TEST(BackendStart, AGtkStartThatCannotHappenIsAFailedStart) {
  Outcome out = run_vedur("--gtk");
  EXPECT_EQ(out.code, 1) << out.output;
  EXPECT_NE(out.output.find("Vedur could not start.\n\nshell backend: "), std::string::npos) << out.output;
  // The box points to the crash log where it is, which holds the failure, and gives no advice
  // about another platform's web view.
  EXPECT_NE(out.output.find("Details were written to:\n" + out.crash_log.string() + "\n"), std::string::npos)
      << out.output;
  EXPECT_NE(out.crash.find("] [FATAL] could not start: shell backend: "), std::string::npos) << out.crash;
  for (const char* elsewhere : {"%LOCALAPPDATA%", "WebView2"}) {
    EXPECT_EQ(out.output.find(elsewhere), std::string::npos) << out.output;
  }
  if (!vedur::os::shell::kGtkBackendBuilt) {
    EXPECT_NE(out.output.find("--gtk given, but this build has no GTK backend"), std::string::npos)
        << out.output;
  }
}
