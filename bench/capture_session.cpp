// The capture session's own costs, on the machine's clock, at 1280 x 720 H.264 (NVENC over its
// stand-in runtime), with the built-in desktop's game window as the picture:
//
//   CaptureToSend  the per-frame path of a share as its loop runs it for a frame that arrived
//                  (feedback drain, staging copy, the per-frame step: budget, conversion, encode,
//                  outputs, drains) with a real net-sender thread (pacing off) sending to a UDP
//                  socket on loopback. A frame "arrives" when its picture is in the captured
//                  texture and the loop is handed it; it is sent when its last packet (the RTP
//                  marker) reaches the receiving socket (the kernel's receive stamp). Frames come
//                  at the share's rate (30 fps). Counters:
//                    lat_p50_ms, lat_p99_ms   arrival to last packet at the socket
//                    enc_p50_ms, enc_p99_ms   the encode alone: a second NVENC encoder on the
//                                             same device and picture, submit to first output,
//                                             run right after each frame (same machine load)
//                    submit_p50_ms            the step's own encode call (submit only: NVENC
//                                             finishes on its worker; the step drains it)
//                    own_ms                   lat_p50 - enc_p50: the session's share (goal <= 2)
//                    cpu_us                   CPU of the capture thread per frame (median)
//                    conv_cpu_us              CPU of the conversion alone (median, same pictures)
//                    own_cpu_us               cpu_us - conv_cpu_us + the net sender's CPU per frame
//                    net_cpu_us               the net-sender thread's CPU per frame (mean)
//                    allocs                   heap allocations per frame on the capture thread
//                    allocs_all               heap allocations per frame in the whole process
//                                             (the encoder's and the net sender's included)
//                    alloc_kb                 bytes asked for per frame on the capture thread
//                  VEDUR_ALLOC_TRACE=1 prints the call stacks of the capture thread's allocations
//                  in one steady frame (resolve with addr2line); VEDUR_ALLOC_TRACE=all those of
//                  every thread from the frame's arrival until its last packet is received.
//   Jitter/<fps>/<monitor_hz>
//                  a whole share (set-up, the loop paced by the source's frame signals, teardown)
//                  of the game window resized to 1280 x 720, on the 144 Hz primary monitor or
//                  moved to the 60 Hz one, sending to loopback; the intervals between
//                  consecutive frames' last packets at the receiving socket, after the first
//                  second (so they carry the encode time's spread as well). Counters:
//                  int_p50_ms, int_p99_ms, dev_p99_ms (|interval - 1/fps| at p99, goal <= 2),
//                  frames; and the sender's own figures over the whole share: encoded (main
//                  encoder packets), refreshes (cadence re-encodes), skipped (passes with no frame).
//
//   build/bench_capture_session

#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/encode/encoder.h"
#include "capture/platform/device.h"
#include "capture/session/capture_session.h"
#include "capture/session/network_setup.h"
#include "capture/session/slots.h"
#include "capture/session/stats.h"
#include "os/sim/fault_plan.h"
#include "os/sim/picture.h"
#include "os/sim/scenario.h"
#include "os/sim/world.h"

// --- allocation counting -----------------------------------------------------------------------

// The replacements below pair malloc with free; GCC sees free() inlined into callers of new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocs{0};  // every thread
thread_local uint64_t t_allocs = 0;
thread_local uint64_t t_alloc_bytes = 0;
// Allocation sites of one steady frame of the capture thread (VEDUR_ALLOC_TRACE=1).
thread_local bool t_trace = false;
constexpr int kTraceDepth = 10;
void* g_trace[64][kTraceDepth];
int g_trace_depth[64];
std::atomic<int> g_traced{0};
std::atomic<bool> g_trace_all{false};  // VEDUR_ALLOC_TRACE=all: every thread's
thread_local bool t_in_trace = false;
void note_site() {
  if ((!t_trace && !g_trace_all.load(std::memory_order_relaxed)) || t_in_trace) return;
  const int k = g_traced.fetch_add(1);
  if (k >= 64) return;
  t_in_trace = true;  // backtrace() itself must not recurse
  g_trace_depth[k] = ::backtrace(g_trace[k], kTraceDepth);
  t_in_trace = false;
}
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  ++t_allocs;
  t_alloc_bytes += n;
  note_site();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  ++t_allocs;
  t_alloc_bytes += n;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace vedur;
using namespace vedur::capture::session;
using namespace std::chrono_literals;
namespace sim = vedur::os::sim;
namespace gpu = vedur::os::gpu;

namespace {

constexpr uint32_t kW = 1280, kH = 720, kRate = 2'500'000;
constexpr int kLoop = 60;
constexpr int kWarmUp = 30;
constexpr uint8_t kPt = 96;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_capture_session: %s\n", what.c_str());
  std::exit(1);
}

int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
int64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

// CPU time (ns) of the process's thread named `name`, from the scheduler's statistics.
int64_t named_thread_cpu_ns(const std::string& name) {
  int64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream sched(e.path() / "schedstat");
    int64_t on_cpu = 0;
    sched >> on_cpu;
    total += on_cpu;
  }
  return total;
}

// The built-in desktop's game window.
sim::Window game_window(const sim::Desktop& d) {
  auto game = std::find_if(d.windows.begin(), d.windows.end(), [](const sim::Window& w) { return w.key == "game"; });
  if (game == d.windows.end()) die("the built-in desktop has no game window");
  return *game;
}

// The game window's picture at 1280 x 720, frame i at 1 s + i x 16.7 ms, BGRA.
const std::vector<std::vector<uint8_t>>& pictures() {
  static const auto pics = [] {
    const sim::Window game = game_window(sim::default_desktop());
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < kLoop; ++i) {
      std::vector<uint8_t> bgra(size_t(kW) * kH * 4);
      sim::draw_window(game.picture, kW, kH, std::chrono::microseconds(1'000'000 + 16'667 * i),
                       {0, 0, int32_t(kW), int32_t(kH)}, bgra.data(), size_t(kW) * 4);
      out.push_back(std::move(bgra));
    }
    return out;
  }();
  return pics;
}

// A UDP socket on loopback whose datagrams carry the kernel's receive stamp.
class StampedSink {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    int64_t at_ns = 0;  // CLOCK_REALTIME
  };
  StampedSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    int buf = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    timeval tv{0, 5'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~StampedSink() { ::close(fd_); }
  uint16_t port() const { return port_; }

  // One datagram, or none after the 5 ms receive timeout.
  std::optional<Datagram> recv() {
    Datagram d;
    d.bytes.resize(2048);
    iovec iov{d.bytes.data(), d.bytes.size()};
    alignas(cmsghdr) char control[128];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &m, 0);
    if (n <= 0) return std::nullopt;
    d.bytes.resize(size_t(n));
    d.at_ns = realtime_ns();
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        d.at_ns = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      }
    }
    return d;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The last packet of a frame of `ssrc` (RTP marker bit).
bool is_frame_end(const std::vector<uint8_t>& d, uint32_t ssrc) {
  if (d.size() < 12 || (d[0] >> 6) != 2 || (d[1] & 0x7F) != kPt || !(d[1] & 0x80)) return false;
  return (uint32_t(d[8]) << 24 | uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11]) == ssrc;
}

// The built-in desktop on the machine's clock, its game window resized to 1280 x 720.
class WorldScope {
 public:
  // `on_60hz`: the window on the 60 Hz monitor instead of the 144 Hz primary.
  explicit WorldScope(bool on_60hz = false) {
    saved_ = sim::World::global().snapshot();
    sim::Desktop d = sim::default_desktop();
    for (auto& w : d.windows) {
      if (w.key == "game") {
        const int32_t x = on_60hz ? 1920 : 0;
        w.rect = {x, 0, x + int32_t(kW), int32_t(kH)};
        game_ = w.handle;
      }
    }
    sim::World::global().load(d);
    sim::World::global().set_clock(nullptr);
    sim::FaultPlan::global().reset();
    stream_watchers.reset();
    preview_on.store(false);
    recording_armed.store(false);
    capture_stats().owner.store(0);
  }
  ~WorldScope() { sim::World::global().load(saved_); }
  uint64_t game() const { return game_; }

 private:
  sim::Desktop saved_;
  uint64_t game_ = 0;
};

// A share context as set-up leaves it (device, NVENC encoder, converter, staging texture,
// controller, budget) with a real net sender sending to `port` with pacing off.
struct Rig {
  std::unique_ptr<CaptureSession> s;
  gpu::Ref<gpu::Texture2D> captured;
  std::optional<capture::pipeline::NetSenderHandle> net;
  uint32_t ssrc = 0x5E55'1001;

  Rig(uint16_t port, uint32_t fps) {
    s = std::make_unique<CaptureSession>();
    core::Clock& clock = core::system_clock();
    s->clock = &clock;
    s->stop = core::make_stop_flag();
    s->generation = advance_share_generation();
    clear_share_reports();
    claim_capture_stats(s->generation);
    begin_capture_stats(s->generation);
    auto device = capture::platform::create_d3d_device();
    if (!device) die("device: " + device.error().text());
    s->device = std::move(*device);
    auto encoder = capture::encode::create_video_encoder(true, kW, kH, fps, kRate, s->device, false,
                                                         capture::encode::BackendKind::Nvenc, false, false, kW, kH,
                                                         true, clock);
    if (!encoder) die("encoder: " + encoder.error());
    if (encoder->kind() != capture::encode::BackendKind::Nvenc) die("not an NVENC encoder");
    s->encoder = std::move(*encoder);
    auto staged = capture::platform::create_copy_texture(s->device.device, kW, kH);
    auto cap = capture::platform::create_copy_texture(s->device.device, kW, kH);
    if (!staged || !cap) die("textures");
    s->staged_texture = *staged;
    captured = *cap;
    auto converter = capture::platform::GpuConverter::create(s->device, kW, kH, kW, kH, fps, false);
    if (!converter) die("converter");
    s->converter = std::move(*converter);
    s->is_h264 = true;
    s->fps = fps;
    s->bitrate_bps = s->create_bitrate = kRate;
    s->max_width = kW;
    s->max_height = kH;
    s->source_width = s->encode_width = kW;
    s->source_height = s->encode_height = kH;
    s->frame_interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    s->target_id = "monitor:65537";
    const core::Instant now = clock.now();
    auto rate = rate_state_new(true, kRate, now, viewer_joined, s->generation);
    s->controller = rate.controller;
    s->feedback = feedback_state_new(kRate, 1, false, now);
    s->keyframe_budget = capture::encode::keyframe_budget_new(clock);

    auto stream = configure_session_network("127.0.0.1", port, ssrc, kPt, capture::wire::VideoCodec::H264, false,
                                            std::nullopt, std::nullopt, std::nullopt, false, clock);
    if (!stream) die("network: " + stream.error());
    // Pacing off: a rate no frame comes near.
    capture::pipeline::set_stream_pacing_rate(stream->rtp, 4'000'000'000u);
    auto sender = capture::pipeline::start_net_sender(std::move(*stream), std::nullopt, std::nullopt,
                                                      std::move(rate.estimator), ssrc, s->stop);
    if (!sender) die("net sender: " + sender.error());
    s->frames = std::move(sender->frames);
    s->control = std::move(sender->control);
    s->events = std::move(sender->events);
    net.emplace(std::move(*sender));
    s->encoder_started_at = s->last_encode_at = s->next_frame_due = s->last_signal_at = now;
    s->last_wire_send_at = now - 1s;
    s->base_instant = now;
  }
  ~Rig() {
    if (net) (void)net->finish(2s);
    s.reset();
  }

  void show(int i) {
    const auto& p = pictures()[size_t(i) % pictures().size()];
    s->device.context->update_subresource(captured, 0, nullptr, p.data(), kW * 4, 0);
  }
};

// A second NVENC encoder on the same device, encoding the same pictures alone: staged and
// converted untimed, then timed from the submit until its output is out.
struct Twin {
  capture::encode::EncoderBackend encoder;
  capture::platform::GpuConverter converter;
  gpu::Ref<gpu::Texture2D> staged;

  Twin(Rig& rig, uint32_t fps) {
    CaptureSession& s = *rig.s;
    auto encoder = capture::encode::create_video_encoder(true, kW, kH, fps, kRate, s.device, false,
                                                         capture::encode::BackendKind::Nvenc, false, false, kW, kH,
                                                         true, *s.clock);
    if (!encoder || encoder->kind() != capture::encode::BackendKind::Nvenc) die("twin encoder");
    this->encoder = std::move(*encoder);
    auto st = capture::platform::create_copy_texture(s.device.device, kW, kH);
    auto conv = capture::platform::GpuConverter::create(s.device, kW, kH, kW, kH, fps, false);
    if (!st || !conv) die("twin textures");
    staged = *st;
    converter = std::move(*conv);
  }
  // Milliseconds from submit to the first output; none when nothing came within 200 ms.
  std::optional<double> encode(Rig& rig) {
    CaptureSession& s = *rig.s;
    if (!capture::encode::stage_frame(encoder, s.device.context, rig.captured, staged)) die("twin staging");
    auto input = capture::encode::convert_into_input_slot(encoder, converter, staged);
    if (!input) die("twin convert");
    const auto t0 = std::chrono::steady_clock::now();
    auto out = capture::encode::encode_with_backend(encoder, *input, kW, kH, true);
    if (!out) die("twin encode");
    if (out->empty()) out = capture::encode::drain_encoder(encoder, s.clock->now() + 200ms, true);
    const auto t1 = std::chrono::steady_clock::now();
    if (out->empty()) return std::nullopt;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  ~Twin() { (void)capture::encode::drain_encoder(encoder, core::system_clock().now() + 100ms, true); }
};

void BM_CaptureToSend(benchmark::State& state) {
  constexpr uint32_t kFps = 30;
  WorldScope world;
  StampedSink sink;
  Rig rig(sink.port(), kFps);
  Twin twin(rig, kFps);
  CaptureSession& s = *rig.s;
  const char* trace_env = std::getenv("VEDUR_ALLOC_TRACE");
  const bool trace = trace_env != nullptr;
  const bool trace_all = trace && std::string_view(trace_env) == "all";
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / kFps);

  std::vector<double> lat_ms, enc_ms, submit_ms, cpu_us;
  std::deque<int64_t> arrivals;  // frames whose last packet has not been seen, oldest first
  uint64_t allocs = 0, allocs_all = 0, alloc_bytes = 0, frames = 0, lost = 0;
  int64_t net_cpu0 = 0;
  auto collect = [&](core::Duration for_at_most, bool until_caught_up) {
    const auto until = std::chrono::steady_clock::now() + for_at_most;
    while (std::chrono::steady_clock::now() < until) {
      if (until_caught_up && arrivals.empty()) return;
      auto d = sink.recv();
      if (!d) continue;
      if (!is_frame_end(d->bytes, rig.ssrc) || arrivals.empty()) continue;
      lat_ms.push_back(double(d->at_ns - arrivals.front()) / 1e6);
      arrivals.pop_front();
    }
  };

  auto next = std::chrono::steady_clock::now();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool measured = i >= kWarmUp;
    if (i == kWarmUp) {
      lat_ms.clear();
      arrivals.clear();
      net_cpu0 = named_thread_cpu_ns("net-sender");
    }
    rig.show(i);
    std::this_thread::sleep_until(next);
    next = std::max(next + interval, std::chrono::steady_clock::now());
    const uint64_t enc0 = capture_stats().encode_us.load();
    state.ResumeTiming();

    // The frame arrives: the loop stamps it and hands it on.
    const int64_t t0 = realtime_ns();
    const int64_t c0 = thread_cpu_ns();
    const uint64_t a0 = t_allocs, b0 = t_alloc_bytes, g0 = g_allocs.load();
    s.current_capture_instant = s.clock->now();
    t_trace = trace && !trace_all && i == kWarmUp + 100;
    g_trace_all.store(trace_all && i == kWarmUp + 100);
    if (!process_captured_frame(s, rig.captured)) die("the step failed");
    t_trace = false;
    const uint64_t a1 = t_allocs, b1 = t_alloc_bytes, g1 = g_allocs.load();
    const int64_t c1 = thread_cpu_ns();

    state.PauseTiming();
    arrivals.push_back(t0);
    if (measured) {
      submit_ms.push_back(double(capture_stats().encode_us.load() - enc0) / 1e3);
      cpu_us.push_back(double(c1 - c0) / 1e3);
      allocs += a1 - a0;
      alloc_bytes += b1 - b0;
      allocs_all += g1 - g0;
      ++frames;
    }
    collect(std::chrono::milliseconds(20), true);
    g_trace_all.store(false);
    if (measured) {
      if (auto ms = twin.encode(rig)) enc_ms.push_back(*ms);
    }
    ++i;
    state.ResumeTiming();
  }
  collect(200ms, true);
  lost = arrivals.size();
  const int64_t net_cpu = named_thread_cpu_ns("net-sender") - net_cpu0;

  // The conversion alone, on the same pictures, for the CPU figure without it.
  std::vector<double> conv_us;
  for (int k = 0; k < 60; ++k) {
    rig.show(k);
    auto staged = capture::encode::stage_frame(s.encoder, s.device.context, rig.captured, s.staged_texture);
    if (!staged) die("staging");
    const int64_t c0 = thread_cpu_ns();
    auto input = capture::encode::convert_into_input_slot(s.encoder, s.converter, s.staged_texture);
    const int64_t c1 = thread_cpu_ns();
    if (!input) die("convert: " + input.error());
    conv_us.push_back(double(c1 - c0) / 1e3);
  }

  const double n = double(std::max<uint64_t>(frames, 1));
  const double lat50 = pct(lat_ms, 0.5), enc50 = pct(enc_ms, 0.5);
  const double net_us = double(net_cpu) / 1e3 / n;
  state.counters["lat_p50_ms"] = lat50;
  state.counters["lat_p99_ms"] = pct(lat_ms, 0.99);
  state.counters["enc_p50_ms"] = enc50;
  state.counters["enc_p99_ms"] = pct(enc_ms, 0.99);
  state.counters["submit_p50_ms"] = pct(submit_ms, 0.5);
  state.counters["own_ms"] = lat50 - enc50;
  state.counters["cpu_us"] = pct(cpu_us, 0.5);
  state.counters["conv_cpu_us"] = pct(conv_us, 0.5);
  state.counters["net_cpu_us"] = net_us;
  state.counters["own_cpu_us"] = pct(cpu_us, 0.5) - pct(conv_us, 0.5) + net_us;
  state.counters["allocs"] = double(allocs) / n;
  state.counters["allocs_all"] = double(allocs_all) / n;
  state.counters["alloc_kb"] = double(alloc_bytes) / n / 1024.0;
  state.counters["frames"] = double(lat_ms.size());
  state.counters["unmatched"] = double(lost);
  if (trace) {
    for (int k = 0; k < std::min(g_traced.load(), 64); ++k) {
      std::fprintf(stderr, "--- allocation %d\n", k);
      ::backtrace_symbols_fd(g_trace[k], g_trace_depth[k], 2);
    }
  }
}
BENCHMARK(BM_CaptureToSend)->Iterations(kWarmUp + 300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Jitter(benchmark::State& state) {
  const uint32_t fps = uint32_t(state.range(0));
  WorldScope world(state.range(1) == 60);
  StampedSink sink;
  for (auto _ : state) {
    ShareStart start;
    start.target_id = "hwnd:" + std::to_string(world.game());
    start.ip = "127.0.0.1";
    start.port = sink.port();
    start.ssrc = 0x5E55'2001 + fps;
    start.payload_type = kPt;
    start.bitrate_bps = kRate;
    start.max_width = kW;
    start.max_height = kH;
    start.fps = fps;
    start.stop = core::make_stop_flag();
    start.generation = advance_share_generation();
    clear_share_reports();
    const core::StopFlag stop = start.stop;
    const uint32_t ssrc = start.ssrc;
    std::thread share([start = std::move(start)]() mutable { run_native_capture_thread(std::move(start)); });

    std::vector<int64_t> ends;
    const auto t_end = std::chrono::steady_clock::now() + 7s;
    while (std::chrono::steady_clock::now() < t_end) {
      auto d = sink.recv();
      if (d && is_frame_end(d->bytes, ssrc)) ends.push_back(d->at_ns);
    }
    // The share's own figures (a share starts them from zero), read while it still runs.
    const double encoded = double(capture_stats().frames_encoded.load());
    const double refreshes = double(capture_stats().idle_refreshes.load());
    const double skipped = double(capture_stats().skipped_passes.load());
    core::request_stop(stop);
    share.join();
    if (auto e = capture_error()) die("share: " + *e);

    // The first second is the set-up and the first keyframes; the rest is steady.
    std::vector<double> intervals, dev;
    const double want = 1000.0 / fps;
    for (size_t k = 1; k < ends.size(); ++k) {
      if (ends[k] - ends.front() < 1'000'000'000) continue;
      const double ms = double(ends[k] - ends[k - 1]) / 1e6;
      intervals.push_back(ms);
      dev.push_back(std::abs(ms - want));
    }
    state.counters["int_p50_ms"] = pct(intervals, 0.5);
    state.counters["int_p99_ms"] = pct(intervals, 0.99);
    state.counters["dev_p99_ms"] = pct(dev, 0.99);
    state.counters["frames"] = double(intervals.size());
    state.counters["fps_seen"] = double(intervals.size()) / 6.0;
    // Where frames went on the sending side: encoded, re-encoded on the cadence timeout, passes
    // that found no frame.
    state.counters["encoded"] = encoded;
    state.counters["refreshes"] = refreshes;
    state.counters["skipped"] = skipped;
  }
}
BENCHMARK(BM_Jitter)->ArgNames({"fps", "monitor_hz"})->Args({30, 144})->Args({60, 144})->Args({30, 60})->Args({60, 60})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
