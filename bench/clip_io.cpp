// Clips through the real program over its control socket, and what they cost it in memory: its
// peak resident size above what it held before, measured by the kernel (VmHWM, reset before
// each step).
//
//   LargestClipOverSocket   a clip as large as the replay can make (kLargestClipBytes, written by
//                           our writer) read with read_local_clip, trimmed (10..80 s) and mixed
//                           (two tracks kept). The first round checks each answer as the process
//                           test does at its small limit (the read is the file's bytes; the trim
//                           and the mix decode in ffmpeg and GStreamer with their tracks in step,
//                           the trim holds 70 to 74 s of pictures, the mix every picture and one
//                           "Vedur Audio" track); later rounds drop the answers as they come. Counters, per step:
//     read_x, trim_x, mix_x     peak above the program's size before the step, in clip sizes
//                               (goal: a small multiple, at most 3.5: the call's line, the clip,
//                               the new clip and its answer line never all at once)
//     read_s, trim_s, mix_s     seconds for the whole exchange
//     clip_mb                   the clip's size
//   EightReadsAtOnce        eight clients read the same 200 MB clip at once. Counters:
//     peak_gb                   peak above the program's size before the reads
//     peak_over_budget          that over the clip memory budget (kClipMemoryBytes); bounded
//                               whatever the number of readers (goal: at most 1.5)
//     seconds                   until the last client has its clip
//
//   cmake -S . -B build -DVEDUR_BENCH=ON && cmake --build build --target bench_clip_io vedur
//   build/bench_clip_io

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "capture/clips/clip_memory.h"
#include "clip_transport_checks.h"
#include "largest_clip.h"
#include "streaming_client.h"
#include "vedur_process.h"

namespace {

using nlohmann::json;
using streaming_client::StreamingClient;
using vedur::testing::ControlClient;
using vedur::testing::VedurHome;
using vedur::testing::VedurProcess;
namespace bfs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

// A line of /proc/PID/status, in bytes.
uint64_t status_bytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (in >> word) {
    if (word == key) {
      uint64_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

// The program's resident size now; its peak from here on is read with peak_since().
uint64_t reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return status_bytes(pid, "VmRSS:");
}

struct Program {
  VedurHome home;
  VedurProcess vedur{home, {"--headless"}};
  ControlClient control{home.control_socket()};
  bfs::path clips;

  Program() {
    json dir = control.call("get_clips_dir");
    clips = dir.value("value", "");
    bfs::create_directories(clips / "Desktop");
  }
  ~Program() { (void)control.call("quit_now"); }
};

double seconds_since(BenchClock::time_point t0) {
  return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

// What is wrong with a step's answer (empty when nothing is): `same` tells whether the read
// answered the staged file's bytes; `file` holds the trimmed or mixed clip.
std::string answer_problems(const std::string& step, const bfs::path& file, bool same,
                            const largest_clip::LargeClip& made) {
  if (step == "read") return same ? "" : "the read does not answer the file's bytes";
  const auto spans = clip_transport::packet_spans(file);
  if (spans.empty()) return "ffprobe finds no packets";
  if (step == "trim") {
    // Whole 2 s fragments around 10..80 s: 70 s and at most a fragment more on either side.
    if (spans[0].packets < 70u * 60 || spans[0].packets > 74u * 60) {
      return fmt::format("{} pictures trimmed where 70 to 74 s were asked for", spans[0].packets);
    }
    return clip_transport::readable_in_step_problems(file, 3);
  }
  std::string probe_problem;
  const auto streams = clip_transport::probe_streams(file, probe_problem);
  if (streams.size() != 2 || streams[1].handler != "Vedur Audio") {
    return fmt::format("the mix is not one video and one \"Vedur Audio\" track {}", probe_problem);
  }
  if (spans[0].packets != made.video_samples) {
    return fmt::format("the mix holds {} of {} pictures", spans[0].packets, made.video_samples);
  }
  return clip_transport::readable_in_step_problems(file, 1);
}

void BM_LargestClipOverSocket(benchmark::State& state) {
  Program p;
  const bfs::path staged = p.clips / "Desktop" / "clip-1700000000000.mp4";
  auto made = largest_clip::write_large_clip(staged, p.home.root, vedur::capture::clips::kLargestClipBytes - (256u << 10));
  if (!made.error.empty()) {
    state.SkipWithError(made.error.c_str());
    return;
  }
  const double clip = double(made.bytes);
  struct Step {
    const char* name;
    std::string cmd;
    json args;
    std::optional<bfs::path> body;
    json headers;
  };
  const Step steps[] = {
      {"read", "read_local_clip", {{"path", staged.string()}}, std::nullopt, {}},
      {"trim", "trim_clip", {}, staged, {{"x-start-ms", "10000"}, {"x-end-ms", "80000"}}},
      {"mix", "mix_clip_audio", {}, staged, {{"x-keep", "1,0,1"}}},
  };
  std::map<std::string, double> peak, secs;
  bool checked = false;
  StreamingClient client(p.home.control_socket());
  for (auto _ : state) {
    for (const Step& s : steps) {
      const uint64_t before = reset_peak(p.vedur.pid());
      const auto t0 = BenchClock::now();
      const bfs::path answer_file = p.home.root / (std::string(s.name) + ".mp4");
      bool same = false;
      StreamingClient::AnswerSink sink = [](std::span<const uint8_t>) { return true; };
      if (!checked) {
        sink = s.body ? StreamingClient::to_file(answer_file) : clip_transport::compare_with(staged, same);
      }
      json answer = client.call(s.cmd, s.args, s.body, s.headers, sink);
      secs[s.name] += seconds_since(t0);
      if (answer.value("type", "") != "resolve") {
        state.SkipWithError((std::string(s.name) + ": " + answer.dump() + " " + client.failure()).c_str());
        return;
      }
      const uint64_t high = status_bytes(p.vedur.pid(), "VmHWM:");
      peak[s.name] = std::max(peak[s.name], double(high > before ? high - before : 0) / clip);
      if (!checked) {
        const std::string problems = answer_problems(s.name, answer_file, same, made);
        bfs::remove(answer_file);
        if (!problems.empty()) {
          state.SkipWithError((std::string(s.name) + ": " + problems).c_str());
          return;
        }
      }
    }
    checked = true;
  }
  const double n = double(state.iterations());
  for (const Step& s : steps) {
    state.counters[std::string(s.name) + "_x"] = peak[s.name];
    state.counters[std::string(s.name) + "_s"] = secs[s.name] / n;
  }
  state.counters["clip_mb"] = clip / 1e6;
}
BENCHMARK(BM_LargestClipOverSocket)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_EightReadsAtOnce(benchmark::State& state) {
  Program p;
  const bfs::path staged = p.clips / "Desktop" / "clip-1700000000001.mp4";
  auto made = largest_clip::write_large_clip(staged, p.home.root, 200'000'000);
  if (!made.error.empty()) {
    state.SkipWithError(made.error.c_str());
    return;
  }
  double peak = 0, secs = 0;
  for (auto _ : state) {
    const uint64_t before = reset_peak(p.vedur.pid());
    const auto t0 = BenchClock::now();
    std::vector<std::thread> readers;
    std::atomic<int> failed{0};
    for (int i = 0; i < 8; ++i) {
      readers.emplace_back([&] {
        StreamingClient client(p.home.control_socket());
        json answer = client.call("read_local_clip", {{"path", staged.string()}}, std::nullopt, {},
                                  [](std::span<const uint8_t>) { return true; });
        if (answer.value("type", "") != "resolve" || answer.value("size", uint64_t{0}) != made.bytes) ++failed;
      });
    }
    for (auto& r : readers) r.join();
    secs += seconds_since(t0);
    if (failed > 0) {
      state.SkipWithError("a read failed");
      return;
    }
    const uint64_t high = status_bytes(p.vedur.pid(), "VmHWM:");
    peak = std::max(peak, double(high > before ? high - before : 0));
  }
  state.counters["peak_gb"] = peak / 1e9;
  state.counters["peak_over_budget"] = peak / double(vedur::capture::clips::kClipMemoryBytes);
  state.counters["seconds"] = secs / double(state.iterations());
}
BENCHMARK(BM_EightReadsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
