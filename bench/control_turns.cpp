// How long other clients' calls wait over the real program's control socket while one client
// (or many) floods it with lines: the lines of connections take turns on each lane of line
// threads, so another client's call waits for at most one line of each flooding connection.
// Each benchmark measures the same calls alone first, as its reference in the same run.
//
//   CallsBesideAFlood/KIND/CLIENTS/LINE_KIB
//       CLIENTS connections send 1 GiB of lines together, each line LINE_KIB KiB (just under
//       1 MiB: the lane of short lines), and read their answers at full speed: KIND 0 `keys`
//       actions (a key script of that size), 1 `plugin:path|normalize` calls of a path of that
//       size. Three other connections each make a call every 0.5 s ({"op":"memory"},
//       encoder_simulcast_enabled, list_local_clips). Counters:
//     wait_max_s       the longest wait of those calls while the flood was being sent or
//                      answered (goal: at most 2 s on a busy machine)
//     alone_max_s      the longest wait of the same calls before the flood
//     calls            the calls made during the flood
//     flood_answered   the flood's lines answered by the end of the window (60 s at most)
//   TrimBesideLongLines
//       one connection sends two trim_clip lines of 700 MiB each (the lane of long lines);
//       another sends a trim_clip with a 2 MiB body every 0.5 s until both long lines are
//       answered. Counters:
//     wait_max_s       its longest wait (goal: at most 3 s on a busy machine)
//     alone_s          the same trim's wait before the long lines
//     long_lines_s     until both long lines were answered
//
// The data is real-sized: the program holds up to 2.5 GiB for the long lines. A failed exchange
// is reported on its run and fails the program (exit status 1), as does a failure of the process
// helpers (the program did not start) or a filter that matches no benchmark.
//
//   cmake -S . -B build -DVEDUR_BENCH=ON && cmake --build build --target bench_control_turns vedur
//   build/bench_control_turns [benchmark flags]

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_failures.h"
#include "vedur_process.h"

namespace {

using vedur::testing::VedurHome;
using vedur::testing::VedurProcess;
using BenchClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench_failures::fail;

double seconds_since(BenchClock::time_point t0) { return std::chrono::duration<double>(BenchClock::now() - t0).count(); }

// A control connection of the benchmark's own: it sends what it is told and reads lines as they
// come, the whole of a long one without copying it twice.
class Connection {
 public:
  explicit Connection(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    for (int i = 0; i < 3000; ++i) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        greeted_ = line(60s).has_value();
        return;
      }
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool greeted() const { return greeted_; }
  bool send_all(std::string_view text) {
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // The next line; none when the connection closed or nothing came within `bound`.
  std::optional<std::string> line(std::chrono::milliseconds bound) {
    const auto until = BenchClock::now() + bound;
    for (;;) {
      const size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return l;
      }
      scanned_ = buffer_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - BenchClock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits for the answer to `id` (a JSON text), skipping events; false when it did not come.
  bool answer(const std::string& id, std::chrono::milliseconds bound) {
    const std::string key = "\"id\":" + id + ",";
    const auto until = BenchClock::now() + bound;
    while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(until - BenchClock::now()))) {
      if (l->starts_with("{\"type\":\"re") && l->find(key) != std::string::npos) return true;
    }
    return false;
  }
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool greeted_ = false;
  std::string buffer_;
  size_t scanned_ = 0;
};

// Longest waits of the calls made by a few callers, each a call every 0.5 s.
class Callers {
 public:
  Callers(const std::filesystem::path& socket, std::atomic<bool>& stop) : stop_(stop) {
    const char* lines[] = {R"({"id":ID,"op":"memory"})", R"({"id":ID,"cmd":"encoder_simulcast_enabled"})",
                           R"({"id":ID,"cmd":"list_local_clips"})"};
    for (const char* text : lines) {
      auto c = std::make_unique<Connection>(socket);
      if (!c->greeted()) failed_ = true;
      connections_.push_back(std::move(c));
      texts_.push_back(text);
    }
  }
  ~Callers() { join(); }
  bool failed() const { return failed_; }
  // Each caller makes `rounds` calls (none: until stopped), 0.5 s apart; the longest wait is
  // max_s() afterwards.
  void start(int rounds) {
    for (size_t i = 0; i < connections_.size(); ++i) {
      threads_.emplace_back([this, i, rounds] {
        Connection& c = *connections_[i];
        for (int n = 0; (rounds == 0 && !stop_) || n < rounds; ++n) {
          const auto next = BenchClock::now() + 500ms;
          const std::string id = std::to_string(++ids_);
          std::string text = texts_[i];
          text.replace(text.find("ID"), 2, id);
          const auto t0 = BenchClock::now();
          if (!c.send_all(text + "\n") || !c.answer(id, 120s)) {
            failed_ = true;
            return;
          }
          record(seconds_since(t0));
          std::this_thread::sleep_until(next);
        }
      });
    }
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  double max_s() {
    std::lock_guard lock(mutex_);
    return max_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    max_ = 0;
    calls_ = 0;
  }

 private:
  void record(double s) {
    std::lock_guard lock(mutex_);
    max_ = std::max(max_, s);
    ++calls_;
  }
  std::atomic<bool>& stop_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::string> texts_;
  std::vector<std::thread> threads_;
  std::atomic<int> ids_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  double max_ = 0;
  int calls_ = 0;
};

void BM_CallsBesideAFlood(benchmark::State& state) {
  const bool keys = state.range(0) == 0;
  const int clients = static_cast<int>(state.range(1));
  const size_t line_bytes = static_cast<size_t>(state.range(2)) << 10;
  const size_t lines_each = (size_t{1} << 30) / line_bytes / static_cast<size_t>(clients);
  for (auto _ : state) {
    VedurHome home;
    VedurProcess vedur(home, {"--headless"});
    std::atomic<bool> stop{false};
    Callers callers(home.control_socket(), stop);
    if (callers.failed()) return fail(state, "the callers could not connect: " + vedur.state_report());
    callers.start(4);
    callers.join();
    const double alone = callers.max_s();
    callers.reset();

    // Each line: its id, then the same text of the line's size.
    std::string tail;
    if (keys) {
      const std::string head = R"(,"op":"keys","script":")";
      std::string script;
      while (script.size() + 5 + head.size() + 40 < line_bytes) script += "KeyA ";
      tail = head + script + "KeyA\"}\n";
    } else {
      const std::string head = R"(,"cmd":"plugin:path|normalize","args":{"path":"/)";
      tail = head + std::string(line_bytes - head.size() - 40, 'a') + "\"}}\n";
    }
    std::vector<std::unique_ptr<Connection>> floods;
    for (int i = 0; i < clients; ++i) floods.push_back(std::make_unique<Connection>(home.control_socket()));
    std::atomic<size_t> answered{0};
    std::vector<std::thread> threads;
    const auto t0 = BenchClock::now();
    for (auto& f : floods) {
      Connection* c = f.get();
      threads.emplace_back([c, &tail, lines_each, &stop] {
        for (size_t id = 1; id <= lines_each && !stop; ++id) {
          if (!c->send_all("{\"id\":" + std::to_string(id)) || !c->send_all(tail)) return;
        }
      });
      threads.emplace_back([c, lines_each, &answered] {
        for (size_t got = 0; got < lines_each;) {
          auto l = c->line(120s);
          if (!l) return;
          if (l->starts_with("{\"type\":\"re")) {
            ++got;
            ++answered;
          }
        }
      });
    }
    callers.start(0);
    const size_t all = lines_each * static_cast<size_t>(clients);
    while (answered < all && seconds_since(t0) < 60 && !vedur.ended()) std::this_thread::sleep_for(100ms);
    stop = true;
    callers.join();
    for (auto& f : floods) f->shutdown();
    for (auto& t : threads) t.join();
    if (callers.failed()) return fail(state, "a call was not answered: " + vedur.state_report());
    state.counters["wait_max_s"] = callers.max_s();
    state.counters["alone_max_s"] = alone;
    state.counters["calls"] = callers.calls();
    state.counters["flood_answered"] = static_cast<double>(answered.load());
  }
}

void BM_TrimBesideLongLines(benchmark::State& state) {
  constexpr size_t kLong = size_t{700} << 20;
  constexpr size_t kShort = size_t{2} << 20;
  auto trim_line = [](const std::string& id, size_t bytes) {
    std::string head = "{\"id\":" + id +
                       R"(,"cmd":"trim_clip","headers":{"x-start-ms":"0","x-end-ms":"5000"},"body":")";
    // Canonical base64 (whole groups of four) of zero bytes: not a clip, refused once decoded.
    return head + std::string((bytes - head.size() - 3) / 4 * 4, 'A') + "\"}\n";
  };
  for (auto _ : state) {
    VedurHome home;
    VedurProcess vedur(home, {"--headless"});
    Connection other(home.control_socket()), flood(home.control_socket());
    if (!other.greeted() || !flood.greeted()) return fail(state, "no connection: " + vedur.state_report());
    const std::string short_line = trim_line("1", kShort);
    auto t0 = BenchClock::now();
    if (!other.send_all(short_line) || !other.answer("1", 120s)) return fail(state, "the trim alone was not answered");
    const double alone = seconds_since(t0);

    // The long lines differ in their id alone: one text, its id written over.
    std::string long_line = trim_line("11", kLong);
    std::atomic<int> long_answered{0};
    std::atomic<bool> sent_first{false};
    const auto start = BenchClock::now();
    std::thread sender([&] {
      for (const char* id : {"11", "12"}) {
        long_line.replace(6, 2, id);
        if (!flood.send_all(long_line)) return;
        sent_first = true;
      }
    });
    std::thread reader([&] {
      while (long_answered < 2) {
        auto l = flood.line(300s);
        if (!l) return;
        if (l->starts_with("{\"type\":\"re")) ++long_answered;
      }
    });
    while (!sent_first && !vedur.ended()) std::this_thread::sleep_for(10ms);
    double most = 0;
    bool lost = false;
    for (int id = 2; long_answered < 2 && !vedur.ended(); ++id) {
      const auto next = BenchClock::now() + 500ms;
      t0 = BenchClock::now();
      if (!other.send_all(trim_line(std::to_string(id), kShort)) || !other.answer(std::to_string(id), 120s)) {
        lost = true;
        break;
      }
      most = std::max(most, seconds_since(t0));
      std::this_thread::sleep_until(next);
    }
    const double long_s = seconds_since(start);
    flood.shutdown();
    sender.join();
    reader.join();
    if (lost) return fail(state, "a trim beside the long lines was not answered: " + vedur.state_report());
    state.counters["wait_max_s"] = most;
    state.counters["alone_s"] = alone;
    state.counters["long_lines_s"] = long_s;
  }
}

}  // namespace

BENCHMARK(BM_CallsBesideAFlood)
    ->ArgNames({"kind", "clients", "line_kib"})
    ->Args({0, 1, 1023})
    ->Args({1, 1, 1023})
    ->Args({0, 30, 32})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_TrimBesideLongLines)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  const size_t ran = benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return bench_failures::exit_status("bench_control_turns", ran);
}
