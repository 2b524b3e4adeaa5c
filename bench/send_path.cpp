// The whole send path of one AV1 frame (packetise, header with the transport-wide number and the
// dependency descriptor, retransmission history, SRTP, into a socket that only counts; pacing
// off) against SRTP protection alone of the same packets (the reference).

#include <benchmark/benchmark.h>

#include <vector>

#include "capture/wire/av1_rtp.h"
#include "capture/wire/dependency_descriptor.h"
#include "capture/wire/rtp.h"
#include "core/base64.h"

using namespace vedur::capture::wire;

namespace {

class CountingSocket final : public vedur::os::net::UdpSocket {
 public:
  vedur::os::net::NetResult<size_t> send(std::span<const uint8_t> d) override {
    ++datagrams;
    bytes += d.size();
    return d.size();
  }
  vedur::os::net::NetResult<size_t> recv(std::span<uint8_t>) override {
    return tl::unexpected(vedur::os::net::NetError{EAGAIN});
  }
  vedur::os::net::NetResult<bool> poll_writable(vedur::core::Duration) override { return true; }
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
};

SrtpContextPtr context() {
  std::vector<uint8_t> key(30);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  return *srtp_context_from_key(vedur::core::base64_encode(key));
}

// A temporal unit: temporal delimiter, (sequence header,) one frame OBU of `size` bytes.
std::vector<uint8_t> av1_unit(size_t size, bool key) {
  static const uint8_t kDelimiter[] = {0x12, 0x00};
  static const uint8_t kSeqHeader[] = {0x0A, 0x0B, 0x00, 0x00, 0x00, 0x24, 0xC4,
                                       0xFF, 0xDF, 0x00, 0x68, 0x02, 0x10};
  std::vector<uint8_t> u;
  u.reserve(size + 16);
  for (uint8_t b : kDelimiter) u.push_back(b);
  if (key) {
    for (uint8_t b : kSeqHeader) u.push_back(b);
  }
  const size_t payload = size - u.size() - 5;
  u.push_back(0x32);  // frame OBU with a size field
  size_t v = payload;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    u.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
  } while (v);
  const size_t start = u.size();
  u.resize(start + payload);
  for (size_t i = 0; i < payload; ++i) u[start + i] = static_cast<uint8_t>(i * 31 + 5);
  u[start] = key ? 0x10 : 0x30;  // frame_type: key frame or inter frame
  return u;
}

struct Sender {
  std::shared_ptr<CountingSocket> socket = std::make_shared<CountingSocket>();
  RtpStream stream = make_rtp_stream(socket, 0x01020304, 45);
  Av1Packetiser packetiser = new_av1_packetiser();

  Sender() {
    stream.twcc_ext_id = 3;
    stream.dd_ext_id = 4;
    const uint8_t structure[] = {0x80, 0x02, 0x14, 0xEA, 0xA8, 0x60, 0x41,
                                 0x4D, 0x14, 0x10, 0x20, 0x84, 0x26};
    packetiser.dd = new_dd_state(structure);
    stream.srtp = context();
    stream.srtp_state = SrtpSendState::for_ssrc(stream.ssrc);
  }
  void send(const std::vector<uint8_t>& unit) {
    // Pacing off: a bucket that never runs dry.
    stream.rate_bytes = stream.burst = stream.tokens = 1e18;
    stream.frame_wait = {};
    send_av1_temporal_unit(stream, packetiser, unit, 0, 90'000, stream.start);
  }
  // The unprotected packets of the last frame, from the retransmission history.
  std::vector<std::vector<uint8_t>> last_packets(uint64_t count) const {
    std::vector<std::vector<uint8_t>> out;
    for (uint64_t k = count; k > 0; --k) {
      const uint16_t seq = static_cast<uint16_t>(stream.seq - k);
      out.push_back(*stream.rtx_history[seq & (kRtxHistorySize - 1)].packet);
    }
    return out;
  }
};

void BM_SendPathAv1(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool key = state.range(1) != 0;
  const auto unit = av1_unit(size, key);
  Sender s;
  s.send(unit);  // buffers reach their working size
  const uint64_t before = s.socket->datagrams;
  for (auto _ : state) s.send(unit);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["packets"] = static_cast<double>(s.socket->datagrams - before) /
                              static_cast<double>(state.iterations());
}
BENCHMARK(BM_SendPathAv1)->Args({1'000'000, 1})->Args({30'000, 0})->Unit(benchmark::kMicrosecond);

void BM_SrtpAloneSamePackets(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool key = state.range(1) != 0;
  Sender s;
  const uint64_t before = s.socket->datagrams;
  s.send(av1_unit(size, key));
  const auto packets = s.last_packets(s.socket->datagrams - before);
  auto ctx = context();
  auto send_state = SrtpSendState::for_ssrc(0x01020304);
  std::vector<uint8_t> buf;
  buf.reserve(1500);
  for (auto _ : state) {
    for (const auto& p : packets) {
      buf.assign(p.begin(), p.end());
      (void)srtp_protect_rtp(send_state, *ctx, buf);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["packets"] = static_cast<double>(packets.size());
}
BENCHMARK(BM_SrtpAloneSamePackets)->Args({1'000'000, 1})->Args({30'000, 0})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
