// The hardware encoder backends (NVENC, AMF, Media Foundation) over their stand-in runtimes,
// against the software core each runtime encodes with, called directly on the same pictures.
//
// The pictures are the built-in desktop's game window (its moving picture) drawn at 1280 x 720,
// 33 ms further on each frame (a loop of 60), converted to NV12 (BT.709, studio range) and held
// in textures of the capture device. Each iteration encodes one picture three times, one after
// the other, so that all sides see the same machine load:
//   - direct: the core the runtime creates, with the settings the backend gives it (size,
//     30 fps, bitrate, temporal layers, H.264 profile), reading the texture in place;
//   - floor: the same core on a worker thread of its own, the picture copied into an input
//     texture and handed over and back once: what any asynchronous encoder costs here, with no
//     stand-in code;
//   - backend: the whole frame cycle of a share, one picture at a time: stage the picture into
//     the backend's input (a texture copy into the NVENC slot or AMF ring slot, or into the
//     Media Foundation staging texture), submit, wait for its output, drain, scan the output
//     for a keyframe.
// The iteration time is the backend's cycle; the counters are
//   direct_ms     the core's own time per picture
//   ratio         backend / direct (goal: at most 1.10): the median over the pictures of the
//                 two times for the same picture, so that a picture the busy machine delayed on
//                 one side does not count; ratio_total: the same over the sums of the times
//   floor_ratio   floor / direct; over_floor: backend / floor (medians as for ratio)
//   cpu_ratio     the process's CPU time over all threads, backend / direct
//   fps           pictures per second through the backend, one at a time
//   keyscan_pct   the keyframe scan of the output, in % of the direct encode (goal: at most 1 %)
//   ivf_pct       appending the AV1 output to an IVF recording, in % of the direct encode
//                 (goal: at most 1 %)
//   faults        minor page faults per picture
//   same_output   the share of pictures encoded to identical bytes on all three sides (1: the
//                 direct call is configured like the backend's core)
// A summary of the medians (or of the single runs) follows the table:
//
//   build/bench_encoder_backends --benchmark_repetitions=3

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/encode/amf/av1.h"
#include "capture/encode/amf/session.h"
#include "capture/encode/bitstream.h"
#include "capture/encode/ivf.h"
#include "capture/encode/mf/mf_encoder.h"
#include "capture/encode/nvenc/nvenc.h"
#include "capture/platform/device.h"
#include "os/dynlib/dynlib.h"
#include "os/encoders/soft/av1_core.h"
#include "os/encoders/soft/h264_core.h"
#include "os/gpu/convert.h"
#include "os/gpu/device.h"
#include "os/gpu/texture.h"
#include "os/sim/fault_plan.h"
#include "os/sim/picture.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"

using namespace vedur;
using namespace vedur::capture::encode;
using vedur::capture::wire::EncodedPacket;
namespace enc = vedur::os::encoders;
namespace gpu = vedur::os::gpu;
namespace sim = vedur::os::sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kW = 1280, kH = 720, kFps = 30, kRate = 2'500'000;
constexpr int kLoop = 60;         // pictures, encoded over and over
constexpr int kWarmUp = 2;        // the first keyframe and the picture after it, untimed
constexpr int kAv1Frames = 90;    // timed pictures per run
constexpr int kH264Frames = 240;
constexpr double kRatioGoal = 1.10;
constexpr double kShareGoal = 1.0;  // per cent of a picture's encode cost

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_encoder_backends: %s\n", what.c_str());
  std::exit(1);
}

// Minor page faults of the process so far (memory touched for the first time, or again after
// it was given back).
long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- the pictures ------------------------------------------------------------------------------

// The game window's picture of the built-in desktop, 1280 x 720, frame i at 1 s + i x 33 ms, as
// tightly packed NV12.
const std::vector<std::vector<uint8_t>>& pictures() {
  static const auto pics = [] {
    const sim::Desktop desktop = sim::default_desktop();
    auto game = std::find_if(desktop.windows.begin(), desktop.windows.end(),
                             [](const sim::Window& w) { return w.key == "game"; });
    if (game == desktop.windows.end()) die("the built-in desktop has no game window");
    std::vector<uint8_t> bgra(size_t(kW) * kH * 4);
    gpu::pixels::Scratch scratch;
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < kLoop; ++i) {
      sim::draw_window(game->picture, kW, kH, std::chrono::milliseconds(1000 + 33 * i),
                       {0, 0, int32_t(kW), int32_t(kH)}, bgra.data(), size_t(kW) * 4);
      std::vector<uint8_t> nv12(size_t(kW) * kH * 3 / 2);
      const gpu::pixels::Image src{gpu::Format::B8G8R8A8Unorm, kW, kH, bgra.data(), kW * 4};
      const gpu::pixels::Image dst{gpu::Format::NV12, kW, kH, nv12.data(), kW};
      // Full-range RGB in; BT.709 studio-range YCbCr out.
      gpu::pixels::convert(src, gpu::ColorSpace{0}, dst, gpu::ColorSpace{(1u << 2) | (1u << 4)}, scratch);
      out.push_back(std::move(nv12));
    }
    return out;
  }();
  return pics;
}

gpu::Ref<gpu::Texture2D> nv12_texture(const gpu::Ref<gpu::Device>& device) {
  gpu::TextureDesc d;
  d.width = kW;
  d.height = kH;
  d.format = gpu::Format::NV12;
  d.bind_flags = gpu::bind::kRenderTarget | gpu::bind::kShaderResource;
  auto t = device->create_texture_2d(d);
  if (!t || !*t) die("NV12 texture: " + (t ? std::string("null") : t.error().text()));
  return *t;
}

// The picture loop as textures of the device, as the capture side's conversion leaves them.
std::vector<gpu::Ref<gpu::Texture2D>> picture_textures(const gpu::Ref<gpu::Device>& device) {
  std::vector<gpu::Ref<gpu::Texture2D>> out;
  for (const auto& p : pictures()) {
    out.push_back(nv12_texture(device));
    gpu::upload_packed(*out.back(), p.data());
  }
  return out;
}

// --- the machine ---------------------------------------------------------------------------------

enum class Backend { Nvenc, Amf, Mf };

const char* name_of(Backend b) {
  switch (b) {
    case Backend::Nvenc: return "NVENC";
    case Backend::Amf: return "AMF";
    case Backend::Mf: return "MF";
  }
  return "?";
}

// The simulated machine for a backend: the built-in desktop (an NVIDIA adapter with NVENC and
// NVIDIA's AV1 and H.264 transforms), or an AMD adapter with the AMF runtime; runtimes loaded
// afresh for it.
void load_machine(Backend b) {
  sim::FaultPlan::global().reset();
  os::dynlib::reset_library_map();
  unload_nvenc_runtime();
  forget_amf_runtime();
  if (b == Backend::Amf) {
    auto d = sim::parse_scenario_text(R"({"gpu": {"vendorId": 4098, "amf": {}}})");
    if (!d) die(d.error());
    sim::World::global().load(std::move(*d));
  } else {
    sim::World::global().load(sim::default_desktop());
  }
}

// --- one backend's frame cycle --------------------------------------------------------------------

class Cycle {
 public:
  virtual ~Cycle() = default;
  // Stages `picture`, submits it and waits for its output; the packets come back with their
  // keyframe flags set from their bytes.
  virtual std::vector<EncodedPacket> run(const gpu::Ref<gpu::Texture2D>& picture) = 0;
};

void mark_keyframes(std::vector<EncodedPacket>& packets, bool h264) {
  for (auto& p : packets) p.keyframe = is_keyframe_access_unit(p.data, h264);
}

template <class T>
T take(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
  return std::move(*r);
}

void check(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error());
}

class NvencCycle final : public Cycle {
 public:
  NvencCycle(const capture::platform::D3dDevice& device, bool h264, bool layers)
      : h264_(h264),
        s_(take(open_nvenc_session(h264, kW, kH, kFps, kRate, device, false, layers, false, false),
                "open_nvenc_session")) {}
  std::vector<EncodedPacket> run(const gpu::Ref<gpu::Texture2D>& picture) override {
    check(stage_nvenc_texture(s_, picture), "stage_nvenc_texture");
    auto out = take(encode_nvenc_frame(s_), "encode_nvenc_frame");
    while (out.empty()) out = take(drain_nvenc_outputs(s_, Clock::now() + std::chrono::seconds(5)), "drain");
    mark_keyframes(out, h264_);
    return out;
  }

 private:
  bool h264_;
  NvencSession s_;
};

class AmfCycle final : public Cycle {
 public:
  AmfCycle(const capture::platform::D3dDevice& device, bool h264, bool layers)
      : h264_(h264),
        context_(device.context),
        s_(take(h264 ? create_amf_h264_encoder(kW, kH, kFps, kRate, device.device, false)
                     : create_amf_av1_encoder(kW, kH, kFps, kRate, device.device, layers),
                "create_amf_encoder")) {}
  // The bitrate the component encodes at (with layers, the sum of the layers' targets).
  uint32_t core_rate() const {
    return read_amf_rate_property(s_.component.get(), s_.temporal_svc, s_.descriptor.target);
  }
  std::vector<EncodedPacket> run(const gpu::Ref<gpu::Texture2D>& picture) override {
    auto slot = take(next_amf_input_slot(s_), "next_amf_input_slot");
    context_->copy_resource(slot, picture);
    s_.staged = true;
    auto out = take(encode_amf_frame(s_), "encode_amf_frame");
    while (out.empty()) out = take(drain_amf_outputs(s_, Clock::now() + std::chrono::seconds(5)), "drain");
    mark_keyframes(out, h264_);
    return out;
  }

 private:
  bool h264_;
  gpu::Ref<gpu::DeviceContext> context_;
  AmfSession s_;
};

// Media Foundation scans its outputs for keyframes itself: the packets leave it marked.
class MfCycle final : public Cycle {
 public:
  MfCycle(const capture::platform::D3dDevice& device, bool h264)
      : h264_(h264),
        context_(device.context),
        staging_(nv12_texture(device.device)),
        e_(take(create_mf_encoder(h264, kW, kH, kFps, kRate, device, false), "create_mf_encoder")) {}
  std::vector<EncodedPacket> run(const gpu::Ref<gpu::Texture2D>& picture) override {
    check(stage_mf_frame(context_, picture, staging_), "stage_mf_frame");
    auto out = take(encode_mf_frame(e_, staging_, kW, kH, h264_), "encode_mf_frame");
    while (out.empty()) out = take(drain_mf_encoder(e_, Clock::now() + std::chrono::seconds(5), h264_), "drain");
    return out;
  }

 private:
  bool h264_;
  gpu::Ref<gpu::DeviceContext> context_;
  gpu::Ref<gpu::Texture2D> staging_;
  MfEncoder e_;
};

// --- the direct core ------------------------------------------------------------------------------

class Direct {
 public:
  Direct(bool h264, bool layers, uint32_t rate) {
    if (h264) {
      enc::H264Config c;
      c.width = kW;
      c.height = kH;
      c.fps = kFps;
      c.bitrate_bps = rate;
      c.baseline = false;  // every backend here asks for High (main with CABAC in the core)
      h264_ = take(enc::H264Core::create(c), "H264Core::create");
    } else {
      enc::Av1Config c;
      c.width = kW;
      c.height = kH;
      c.fps = kFps;
      c.bitrate_bps = rate;
      c.temporal_layers = layers;
      av1_ = take(enc::Av1Core::create(c), "Av1Core::create");
    }
  }
  std::vector<uint8_t> encode(gpu::Texture2D& picture, uint64_t n) {
    gpu::PixelAccess access(picture);
    const auto view = take(enc::frame_view_of(picture), "frame_view_of");
    auto unit = av1_ ? av1_->encode(view, n, n == 0) : h264_->encode(view, n, n == 0);
    return take(std::move(unit), "encode").data;
  }

 private:
  std::unique_ptr<enc::Av1Core> av1_;
  std::unique_ptr<enc::H264Core> h264_;
};

// The least an asynchronous runtime can cost: the picture copied into an input texture and
// the core run on a worker thread of its own, one hand-over each way. No stand-in code.
class ThreadedCore final : public Cycle {
 public:
  ThreadedCore(const capture::platform::D3dDevice& device, bool h264, bool layers, uint32_t rate)
      : h264_(h264), context_(device.context), slot_(nv12_texture(device.device)), core_(h264, layers, rate),
        worker_([this] { work(); }) {}
  ~ThreadedCore() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  std::vector<EncodedPacket> run(const gpu::Ref<gpu::Texture2D>& picture) override {
    if (auto st = capture::platform::copy_texture(context_, picture, slot_); !st) die(st.error().text());
    std::unique_lock lock(mutex_);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !pending_; });
    std::vector<EncodedPacket> out(1);
    out[0].data = std::move(unit_);
    lock.unlock();
    mark_keyframes(out, h264_);
    return out;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || pending_; });
      if (stop_) return;
      lock.unlock();
      auto unit = core_.encode(*slot_, n_++);
      lock.lock();
      unit_ = std::move(unit);
      pending_ = false;
      changed_.notify_all();
    }
  }
  bool h264_;
  gpu::Ref<gpu::DeviceContext> context_;
  gpu::Ref<gpu::Texture2D> slot_;
  Direct core_;
  uint64_t n_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false, stop_ = false;
  std::vector<uint8_t> unit_;
  std::thread worker_;
};

// An IVF recording in a fresh temporary folder, removed at the end.
class IvfFile {
 public:
  IvfFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vedur-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    dir_ = tmpl;
    rec_ = take(create_ivf_recording(dir_ / "share.ivf", kW, kH, kFps), "create_ivf_recording");
  }
  ~IvfFile() {
    close_ivf_recording(rec_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  IvfRecorder& recorder() { return rec_; }

 private:
  std::filesystem::path dir_;
  IvfRecorder rec_;
};

// --- the benchmark --------------------------------------------------------------------------------

// The process's CPU time over all its threads.
Clock::duration process_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Times of one side: wall clock per picture, and the process's CPU in all.
struct Side {
  std::vector<double> wall;  // seconds, one per timed picture
  Clock::duration cpu{};
  template <class F>
  auto time(bool timing, F&& f) {
    const auto w0 = Clock::now();
    const auto c0 = process_cpu();
    auto result = f();
    const auto c1 = process_cpu();
    const auto w1 = Clock::now();
    if (timing) {
      wall.push_back(seconds(w1 - w0));
      cpu += c1 - c0;
    }
    return result;
  }
  double total() const {
    double t = 0;
    for (double w : wall) t += w;
    return t;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The median over the pictures of one side's time over another's for the same picture: what a
// picture costs more, robust against the pictures a busy machine delayed on one side only.
double median_ratio(const Side& a, const Side& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.wall.size() && i < b.wall.size(); ++i) r.push_back(a.wall[i] / b.wall[i]);
  return median(std::move(r));
}

void BM_FrameCycle(benchmark::State& state, Backend backend, bool h264, bool layers) {
  load_machine(backend);
  {
    auto device = capture::platform::create_d3d_device();
    if (!device) die("create_d3d_device: " + device.error().text());
    const auto textures = picture_textures(device->device);
    std::unique_ptr<Cycle> cycle;
    uint32_t rate = kRate;
    switch (backend) {
      case Backend::Nvenc: cycle = std::make_unique<NvencCycle>(*device, h264, layers); break;
      case Backend::Amf: {
        auto amf = std::make_unique<AmfCycle>(*device, h264, layers);
        rate = amf->core_rate();
        cycle = std::move(amf);
        break;
      }
      case Backend::Mf: cycle = std::make_unique<MfCycle>(*device, h264); break;
    }
    Direct direct(h264, layers, rate);
    ThreadedCore floor(*device, h264, layers, rate);
    IvfFile ivf;

    uint64_t n = 0, same = 0, timed = 0;
    Side direct_side, floor_side, backend_side;
    Clock::duration scan_time{}, ivf_time{};
    auto one = [&](bool timing) {
      const gpu::Ref<gpu::Texture2D>& picture = textures[n % textures.size()];
      std::vector<uint8_t> unit;
      std::vector<EncodedPacket> reference, packets;
      // The three sides take turns at going first.
      for (uint64_t k = 0; k < 3; ++k) {
        switch ((n + k) % 3) {
          case 0: unit = direct_side.time(timing, [&] { return direct.encode(*picture, n); }); break;
          case 1:
            reference = floor_side.time(timing, [&] { return floor.run(picture); });
            break;
          case 2:
            packets = backend_side.time(timing, [&] { return cycle->run(picture); });
            break;
        }
      }
      if (packets.size() != 1) die("a picture gave " + std::to_string(packets.size()) + " packets");
      if (packets[0].keyframe != (n == 0)) die("keyframe flag of picture " + std::to_string(n));
      // The keyframe scan the cycle made, timed on its own.
      const auto s0 = Clock::now();
      benchmark::DoNotOptimize(is_keyframe_access_unit(packets[0].data, h264));
      const auto scan = Clock::now() - s0;
      Clock::duration written{};
      if (!h264) {
        const auto w0 = Clock::now();
        write_ivf_frame(ivf.recorder(), packets[0].data);
        written = Clock::now() - w0;
      }
      ++n;
      if (!timing) return;
      state.SetIterationTime(backend_side.wall.back());
      scan_time += scan;
      ivf_time += written;
      same += packets[0].data == unit && reference.at(0).data == unit;
      ++timed;
    };
    for (int i = 0; i < kWarmUp; ++i) one(false);
    const long faults_before = minor_faults();
    for (auto _ : state) one(true);
    const long faults = minor_faults() - faults_before;

    const double d = direct_side.total(), b = backend_side.total();
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0; };
    state.counters["direct_ms"] = timed ? d * 1000 / double(timed) : 0;
    state.counters["ratio"] = median_ratio(backend_side, direct_side);
    state.counters["ratio_total"] = ratio(b, d);
    state.counters["floor_ratio"] = median_ratio(floor_side, direct_side);
    state.counters["over_floor"] = median_ratio(backend_side, floor_side);
    state.counters["cpu_ratio"] = ratio(seconds(backend_side.cpu), seconds(direct_side.cpu));
    state.counters["fps"] = b > 0 ? double(timed) / b : 0;
    state.counters["keyscan_pct"] = 100 * ratio(seconds(scan_time), d);
    if (!h264) state.counters["ivf_pct"] = 100 * ratio(seconds(ivf_time), d);
    state.counters["faults"] = timed ? double(faults) / double(timed) : 0;
    state.counters["same_output"] = timed ? double(same) / double(timed) : 0;
  }
  unload_nvenc_runtime();
  forget_amf_runtime();
}

void register_all() {
  struct Row {
    Backend backend;
    const char* codec;
    bool h264, layers;
  };
  const Row rows[] = {
      {Backend::Nvenc, "AV1", false, false}, {Backend::Nvenc, "AV1_L1T3", false, true},
      {Backend::Nvenc, "H264", true, false}, {Backend::Amf, "AV1", false, false},
      {Backend::Amf, "AV1_L1T3", false, true}, {Backend::Amf, "H264", true, false},
      {Backend::Mf, "AV1", false, false},    {Backend::Mf, "H264", true, false},
  };
  for (const Row& r : rows) {
    const std::string name = std::string("FrameCycle720p/") + name_of(r.backend) + "/" + r.codec;
    benchmark::RegisterBenchmark(name.c_str(), BM_FrameCycle, r.backend, r.h264, r.layers)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(r.h264 ? kH264Frames : kAv1Frames);
  }
}

// --- the summary ----------------------------------------------------------------------------------

// Keeps each benchmark's median row (or its only row without repetitions) for the summary.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  struct Row {
    double cycle_ms = 0;
    std::map<std::string, double> counters;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!single && !median) continue;
      Row row;
      row.cycle_ms = r.GetAdjustedRealTime();
      for (const auto& [k, c] : r.counters) row.counters[k] = c.value;
      std::string name = r.run_name.function_name;
      rows_.emplace_back(name, row);
    }
  }
  const std::vector<std::pair<std::string, Row>>& rows() const { return rows_; }

 private:
  std::vector<std::pair<std::string, Row>> rows_;
};

std::string machine_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

void print_summary(const SummaryReporter& reporter, int repetitions) {
  std::printf("\nEncoder backends, 1280x720 screen-like pictures, %u fps, %.1f Mbit/s; %s, %u hardware threads%s\n",
              kFps, kRate / 1e6, machine_name().c_str(), std::thread::hardware_concurrency(),
              repetitions > 1 ? "; medians of the runs" : "");
  std::printf("%-26s %8s %8s %6s %5s %6s %6s %6s %6s %7s %4s %4s %7s %7s %4s\n", "frame cycle", "cycle ms",
              "core ms", "ratio", "<=1.1", "total", "floor", "/floor", "cpu", "fps", "30", "60", "scan %", "ivf %",
              "same");
  bool all = true;
  for (const auto& entry : reporter.rows()) {
    const std::string& name = entry.first;
    const SummaryReporter::Row& row = entry.second;
    auto c = [&](const char* k) {
      auto it = row.counters.find(k);
      return it == row.counters.end() ? -1.0 : it->second;
    };
    const double ratio = c("ratio"), fps = c("fps"), scan = c("keyscan_pct"), ivf = c("ivf_pct");
    const bool ok = ratio <= kRatioGoal && scan <= kShareGoal && ivf <= kShareGoal;
    all = all && ok;
    char ivf_text[16] = "-";
    if (ivf >= 0) std::snprintf(ivf_text, sizeof ivf_text, "%.3f", ivf);
    std::printf("%-26s %8.2f %8.2f %6.3f %5s %6.3f %6.3f %6.3f %6.3f %7.1f %4s %4s %7.4f %7s %4.2f\n",
                name.substr(name.find('/') + 1).c_str(), row.cycle_ms, c("direct_ms"), ratio,
                ratio <= kRatioGoal ? "yes" : "NO", c("ratio_total"), c("floor_ratio"), c("over_floor"),
                c("cpu_ratio"), fps,
                fps >= 30 ? "yes" : "no", fps >= 60 ? "yes" : "no", scan, ivf_text, c("same_output"));
  }
  std::printf(
      "ratio: the backend's cycle / the core called directly, median over the pictures (goal <= %.2f); total:\n"
      "the same over the summed times; floor: the same core on a worker\n"
      "thread with one texture copy and one hand-over each way (no stand-in code) / direct; /floor: backend / floor;\n"
      "cpu: the process's CPU time, backend / direct; fps: pictures per second through the backend, one at a time\n"
      "(the share runs at 30 or 60); scan, ivf: the keyframe scan and the IVF append in %% of the direct encode\n"
      "(goal <= %.0f %%); same: share of pictures encoded to identical bytes on all sides.\n"
      "goals: %s\n",
      kRatioGoal, kShareGoal, all ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--benchmark_repetitions=", 0) == 0) repetitions = std::atoi(a.c_str() + 24);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter, repetitions);
  benchmark::Shutdown();
  return 0;
}
