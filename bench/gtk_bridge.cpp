// A command's round trip over the GTK bridge (page -> IPC scheme -> dispatcher -> answer ->
// page -> the next call) beside the same command over the headless control socket (a client
// line -> the loop -> the answer line), both answered by the same trivial handler in this
// process. Reported as p50 and p99 in microseconds. Needs a display: xvfb-run -a.

#include <benchmark/benchmark.h>

#ifdef VEDUR_HAVE_GTK

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.h"
#include "os/shell/gtk/harness.h"
#include "os/shell/headless/backend.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace shell = vedur::os::shell;
using vedur::gtk_test::Suite;

void report(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["calls"] = static_cast<double>(micros.size());
}

constexpr int kBatch = 500;

void BM_GtkBridgeRoundTrip(benchmark::State& state) {
  auto& suite = Suite::get();
  std::vector<Clock::time_point> arrivals;
  std::vector<double> micros;
  suite.first_handler = [&](shell::CommandRequest& r) {
    if (r.name != "bench") return false;
    arrivals.push_back(Clock::now());
    r.responder.resolve_json("null");
    return true;
  };
  for (auto _ : state) {
    arrivals.clear();
    auto r = suite.run("for (let i = 0; i < " + std::to_string(kBatch) +
                           "; i++) await window.__VEDUR_IPC__.invoke('bench', {i: i}); return 1;",
                       std::chrono::minutes(2));
    if (!r.ok) state.SkipWithError(r.error.c_str());
    // Consecutive calls of one awaiting loop: each gap is one whole round trip.
    for (size_t i = 1; i < arrivals.size(); ++i) {
      micros.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
    }
  }
  suite.first_handler = nullptr;
  report(state, std::move(micros));
}
BENCHMARK(BM_GtkBridgeRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_ControlSocketRoundTrip(benchmark::State& state) {
  auto core = std::make_shared<shell::AppCore>();
  core->self = core;
  core->paths = std::make_unique<shell::Paths>("vedur-bench-bridge");
  core->context = std::make_unique<vedur::context::AppContext>(vedur::context::generated_context({}));
  core->command_handler = [](shell::CommandRequest r) {
    r.responder.resolve_json("null");
    return true;
  };
  shell::BackendOptions options;
  options.control_socket = Suite::get().temp_dir + "/bench.sock";
  auto backend = std::make_unique<shell::headless::HeadlessBackend>(options);
  auto* headless = backend.get();
  core->backend = std::move(backend);
  if (auto s = headless->start(*core); !s) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  std::thread loop([headless] { headless->run_loop(); });
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", options.control_socket.c_str());
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string pending;
  auto read_line = [&] {
    char buf[4096];
    while (pending.find('\n') == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    pending.erase(0, pending.find('\n') + 1);
    return true;
  };
  std::vector<double> micros;
  if (!connected || !read_line()) {
    state.SkipWithError("control socket: no hello");
  } else {
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) {
        std::string line = "{\"id\":" + std::to_string(i) + ",\"cmd\":\"bench\",\"args\":{\"i\":" +
                           std::to_string(i) + "}}\n";
        auto start = Clock::now();
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || !read_line()) {
          state.SkipWithError("control socket: write or read failed");
          break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    }
  }
  ::close(fd);
  headless->stop_loop();
  loop.join();
  headless->shutdown();
  report(state, std::move(micros));
}
BENCHMARK(BM_ControlSocketRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Suite::get().set_up();
  benchmark::RunSpecifiedBenchmarks();
  Suite::get().tear_down();
  benchmark::Shutdown();
  return 0;
}

#else

int main() { return 0; }  // built without the GTK backend: nothing to measure

#endif
