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
//                           "Vedur Audio" track); later rounds drop the answers as they come. Two
//                           rounds; `--rounds=1` runs the checked one alone (scripts/test-deep
//                           does, so a wrong answer at the real size fails CI). Counters, per step:
//     read_x, trim_x, mix_x     peak above the program's size before the step, in clip sizes
//                               (goal: a small multiple, at most 3.5: the call's line, the clip,
//                               the new clip and its answer line never all at once)
//     read_s, trim_s, mix_s     seconds for the whole exchange
//     read_first_s, ...         seconds until the answer's first bytes came, the longest round
//     clip_mb                   the clip's size
//   EightReadsAtOnce        eight clients read the same 200 MB clip at once. Counters:
//     peak_gb                   peak above the program's size before the reads
//     peak_over_budget          that over the clip memory budget (kClipMemoryBytes); bounded
//                               whatever the number of readers (goal: at most 1.5)
//     seconds                   until the last client has its clip
//
// A failed check, a failed exchange or a clip that could not be made is reported on its run
// and fails the program (exit status 1), as does a failure of the process helpers (the program
// did not start or answer) or a filter that matches no benchmark.
//
//   cmake -S . -B build -DVEDUR_BENCH=ON && cmake --build build --target bench_clip_io vedur
//   build/bench_clip_io [--rounds=N] [benchmark flags]

#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench_failures.h"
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

using bench_failures::fail;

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

// The text at `key` of an answer, or empty when the answer is no object or holds no text there:
// a failed exchange answers null.
std::string text_at(const json& answer, const char* key) {
  if (!answer.is_object()) return "";
  const auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : "";
}

// The number at `key` of an answer, or none.
std::optional<uint64_t> number_at(const json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find(key);
  if (it == answer.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

struct Program {
  VedurHome home;
  VedurProcess vedur{home, {"--headless"}};
  ControlClient control{home.control_socket()};
  bfs::path clips;

  std::string error;  // why the program cannot be used, or empty

  Program() {
    json dir = control.call("get_clips_dir");
    clips = text_at(dir, "value");
    if (clips.empty()) {
      error = "no clips folder: " + dir.dump() + "\n" + vedur.state_report();
      return;
    }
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
  if (!p.error.empty()) return fail(state, p.error);
  const bfs::path staged = p.clips / "Desktop" / "clip-1700000000000.mp4";
  auto made = largest_clip::write_large_clip(staged, p.home.root, vedur::capture::clips::kLargestClipBytes - (256u << 10));
  if (!made.error.empty()) return fail(state, "the clip could not be made: " + made.error);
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
  std::map<std::string, double> peak, secs, first_secs;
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
      // The read goes through the whole clip though it sends none; the trim and the mix through
      // their bodies (the default).
      const uint64_t work = s.body ? 0 : made.bytes;
      std::optional<double> first;
      auto timed_sink = [&](std::span<const uint8_t> piece) {
        if (!first) first = seconds_since(t0);
        return sink(piece);
      };
      json answer = client.call(s.cmd, s.args, s.body, s.headers, timed_sink, work);
      secs[s.name] += seconds_since(t0);
      first_secs[s.name] = std::max(first_secs[s.name], first.value_or(0));
      if (streaming_client::answer_type(answer) != "resolve") {
        return fail(state, std::string(s.name) + ": " + answer.dump() + " " + client.failure() + "\n" +
                               p.vedur.state_report());
      }
      const uint64_t high = status_bytes(p.vedur.pid(), "VmHWM:");
      peak[s.name] = std::max(peak[s.name], double(high > before ? high - before : 0) / clip);
      if (!checked) {
        const std::string problems = answer_problems(s.name, answer_file, same, made);
        bfs::remove(answer_file);
        if (!problems.empty()) return fail(state, std::string(s.name) + ": " + problems);
      }
    }
    checked = true;
  }
  const double n = double(state.iterations());
  for (const Step& s : steps) {
    state.counters[std::string(s.name) + "_x"] = peak[s.name];
    state.counters[std::string(s.name) + "_s"] = secs[s.name] / n;
    state.counters[std::string(s.name) + "_first_s"] = first_secs[s.name];
  }
  state.counters["clip_mb"] = clip / 1e6;
}

void BM_EightReadsAtOnce(benchmark::State& state) {
  Program p;
  if (!p.error.empty()) return fail(state, p.error);
  const bfs::path staged = p.clips / "Desktop" / "clip-1700000000001.mp4";
  auto made = largest_clip::write_large_clip(staged, p.home.root, 200'000'000);
  if (!made.error.empty()) return fail(state, "the clip could not be made: " + made.error);
  double peak = 0, secs = 0;
  for (auto _ : state) {
    const uint64_t before = reset_peak(p.vedur.pid());
    const auto t0 = BenchClock::now();
    std::vector<std::thread> readers;
    std::mutex mutex;
    std::vector<std::string> failed;
    for (int i = 0; i < 8; ++i) {
      readers.emplace_back([&] {
        StreamingClient client(p.home.control_socket());
        // Eight reads share the program: each may go at an eighth of its pace.
        json answer = client.call("read_local_clip", {{"path", staged.string()}}, std::nullopt, {},
                                  [](std::span<const uint8_t>) { return true; }, made.bytes * 8);
        if (streaming_client::answer_type(answer) != "resolve" || number_at(answer, "size") != made.bytes) {
          std::lock_guard lock(mutex);
          failed.push_back(answer.dump() + " " + client.failure());
        }
      });
    }
    for (auto& r : readers) r.join();
    secs += seconds_since(t0);
    if (!failed.empty()) {
      return fail(state, fmt::format("{} of 8 reads failed, the first: {}\n{}", failed.size(), failed[0],
                                     p.vedur.state_report()));
    }
    const uint64_t high = status_bytes(p.vedur.pid(), "VmHWM:");
    peak = std::max(peak, double(high > before ? high - before : 0));
  }
  state.counters["peak_gb"] = peak / 1e9;
  state.counters["peak_over_budget"] = peak / double(vedur::capture::clips::kClipMemoryBytes);
  state.counters["seconds"] = secs / double(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  // --rounds=N: the rounds of BM_LargestClipOverSocket (two by default).
  int rounds = 2;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--rounds=")) {
      args.push_back(argv[i]);
      continue;
    }
    const std::string_view n = arg.substr(9);
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), rounds);
    if (ec != std::errc() || end != n.data() + n.size() || rounds < 1) {
      std::fprintf(stderr, "bench_clip_io: %s: give a whole number of rounds from 1\n", argv[i]);
      return 2;
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  benchmark::RegisterBenchmark("BM_LargestClipOverSocket", BM_LargestClipOverSocket)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(rounds);
  benchmark::RegisterBenchmark("BM_EightReadsAtOnce", BM_EightReadsAtOnce)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2);
  const size_t ran = benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  return bench_failures::exit_status("bench_clip_io", ran);
}
