// The shell's speed goals:
// - a log call below the filter does no formatting: BM_LogBelowFilter against BM_LogPassing
//   (same call, admitted, into an output that drops it) and BM_FormatOnly (the formatting
//   alone);
// - the round trip of a trivial synchronous command over the real program's control socket,
//   reported as the median of the repetitions.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/log.h"
#include "shell/logging.h"

namespace fs = std::filesystem;
using namespace vedur;

namespace {

struct Drop final : core::log::Output {
  void write(const core::log::Record&, const std::string& line) override {
    benchmark::DoNotOptimize(line.data());
  }
};

void configure_dropping_logger() {
  std::vector<std::unique_ptr<core::log::Output>> outs;
  outs.push_back(std::make_unique<Drop>());
  core::log::Logger::global().configure(shell::log_settings().filter, std::move(outs));
}

void BM_LogBelowFilter(benchmark::State& state) {
  configure_dropping_logger();
  std::string name = "wgc-capture";
  uint64_t i = 0;
  for (auto _ : state) {
    LOG_TRACE("app_lib::capture::session::run::chatter", "[NativeCapture] frame {} of {} at {:.3f}",
              i++, name, 1.5);
  }
  core::log::Logger::global().reset();
}
BENCHMARK(BM_LogBelowFilter);

void BM_LogPassing(benchmark::State& state) {
  configure_dropping_logger();
  std::string name = "wgc-capture";
  uint64_t i = 0;
  for (auto _ : state) {
    LOG_DEBUG("app_lib::capture::session::run::chatter", "[NativeCapture] frame {} of {} at {:.3f}",
              i++, name, 1.5);
  }
  core::log::Logger::global().reset();
}
BENCHMARK(BM_LogPassing);

void BM_FormatOnly(benchmark::State& state) {
  std::string name = "wgc-capture";
  uint64_t i = 0;
  for (auto _ : state) {
    std::string s = fmt::format("[NativeCapture] frame {} of {} at {:.3f}", i++, name, 1.5);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FormatOnly);

// The real program, headless, in a private folder tree.
class Program {
 public:
  Program() {
    std::string tmpl = (fs::temp_directory_path() / "vedur-bench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    socket_ = (root_ / "ctl.sock").string();
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root_.string(),
                                    "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                    "LOCALAPPDATA=" + (root_ / "local").string()};
    std::vector<std::string> args = {VEDUR_BINARY, "--headless", "--control-socket", socket_};
    std::vector<char*> envp, argv;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, VEDUR_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      // Killed, so that the wait cannot hang on a program that does not end when asked.
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  bool connect() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    for (int i = 0; i < 3000 && pid_ > 0; ++i) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        return !read_line().empty();  // the greeting
      }
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // One command, one answer; events in between are skipped.
  bool round_trip(uint64_t id) {
    std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"encoder_simulcast_enabled\"}\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return false;
    }
    std::string want = "{\"type\":\"resolve\",\"id\":" + std::to_string(id) + ",\"value\":true}";
    for (;;) {
      std::string reply = read_line();
      if (reply.empty()) return false;
      if (reply == want) return true;
    }
  }

 private:
  std::string read_line() {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "";
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  fs::path root_;
  std::string socket_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

void BM_ControlSocketRoundTrip(benchmark::State& state) {
  // Started once for all repetitions; stopped when the benchmark program ends.
  static std::unique_ptr<Program> program = [] {
    auto p = std::make_unique<Program>();
    if (!p->connect()) p.reset();
    return p;
  }();
  if (!program) {
    state.SkipWithError("the program did not start");
    return;
  }
  uint64_t id = 0;
  for (auto _ : state) {
    if (!program->round_trip(++id)) {
      state.SkipWithError("no answer");
      break;
    }
  }
}
BENCHMARK(BM_ControlSocketRoundTrip)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
