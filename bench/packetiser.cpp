// Packetising encoder-made H.264 and AV1 streams onto an RTP stream whose socket discards the
// datagrams, against copying the same bytes into packet-sized pieces (the reference). Reports
// packets per second and heap allocations per packet, which must stay 0 once the buffers have
// grown to their working size.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "capture/wire/av1_rtp.h"
#include "capture/wire/h264_rtp.h"
#include "ivf_reader.h"

using namespace vedur::capture::wire;

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Counts every allocation of the process.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

class DiscardSocket final : public vedur::os::net::UdpSocket {
 public:
  vedur::os::net::NetResult<size_t> send(std::span<const uint8_t> d) override {
    benchmark::DoNotOptimize(d.data());
    return d.size();
  }
  vedur::os::net::NetResult<size_t> recv(std::span<uint8_t>) override {
    return tl::unexpected(vedur::os::net::NetError{EAGAIN});
  }
  vedur::os::net::NetResult<bool> poll_writable(vedur::core::Duration) override { return true; }
};

std::vector<std::vector<uint8_t>> units(const char* name) {
  std::string error;
  auto ivf = vedur_peers::read_ivf(std::string(VEDUR_FIXTURES) + "/video/" + name, &error);
  if (!ivf) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  return ivf->frames;
}

RtpStream stream_for_bench() {
  RtpStream s = make_rtp_stream(std::make_shared<DiscardSocket>(), 0x1234, 96);
  s.twcc_ext_id = 3;
  // A pacer that never waits: the benchmark measures packetisation, not pacing.
  s.rate_bytes = 1e15;
  s.burst = 1e15;
  s.tokens = 1e15;
  return s;
}

template <class Send>
void run(benchmark::State& state, const std::vector<std::vector<uint8_t>>& frames, RtpStream& s,
         Send send) {
  // Warm up until every buffer, the stream's retransmission slots included, has reached its
  // working size: 100 passes in a row without an allocation.
  for (int quiet = 0, pass = 0; quiet < 100 && pass < 20'000; ++pass) {
    const uint64_t before = g_allocations.load();
    for (size_t i = 0; i < frames.size(); ++i) {
      s.frame_wait = {};
      send(i);
    }
    quiet = g_allocations.load() == before ? quiet + 1 : 0;
  }
  const uint32_t packets_before = s.packet_count;
  const uint64_t allocs_before = g_allocations.load();
  size_t bytes = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < frames.size(); ++i) {
      s.frame_wait = {};
      send(i);
      bytes += frames[i].size();
    }
  }
  const double packets = static_cast<double>(s.packet_count - packets_before);
  state.counters["packets/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["allocs/packet"] =
      static_cast<double>(g_allocations.load() - allocs_before) / std::max(packets, 1.0);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_PacketiseH264(benchmark::State& state) {
  const auto frames = units("h264_idr_p.ivf");
  RtpStream s = stream_for_bench();
  H264Packetiser p = new_h264_packetiser();
  run(state, frames, s, [&](size_t i) {
    send_h264_access_unit(s, p, frames[i], static_cast<uint32_t>(i * 3000));
  });
}
BENCHMARK(BM_PacketiseH264);

void BM_PacketiseAv1WithDescriptor(benchmark::State& state) {
  const auto frames = units("av1_l1t3.ivf");
  RtpStream s = stream_for_bench();
  s.dd_ext_id = 4;
  Av1Packetiser p = new_av1_packetiser();
  p.dd = new_dd_state(kL1T3DependencyStructure);
  const auto now = s.clock->now();
  run(state, frames, s, [&](size_t i) {
    send_av1_temporal_unit(s, p, frames[i], static_cast<uint8_t>(i % 2 ? 2 : i % 4 ? 1 : 0),
                           static_cast<uint32_t>(i * 3000), now);
  });
}
BENCHMARK(BM_PacketiseAv1WithDescriptor);

// Reference: the same bytes copied into 1,160-byte pieces behind a 20-byte header.
void BM_CopyIntoPackets(benchmark::State& state) {
  const auto frames = units("av1_l1t3.ivf");
  std::vector<uint8_t> packet;
  packet.reserve(1200);
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& f : frames) {
      for (size_t off = 0; off < f.size(); off += 1160) {
        size_t n = std::min<size_t>(1160, f.size() - off);
        packet.assign(20, 0x90);
        packet.insert(packet.end(), f.begin() + static_cast<ptrdiff_t>(off),
                      f.begin() + static_cast<ptrdiff_t>(off + n));
        benchmark::DoNotOptimize(packet.data());
      }
      bytes += f.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CopyIntoPackets);

}  // namespace

BENCHMARK_MAIN();
