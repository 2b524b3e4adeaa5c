// SRTP protection of 1,200-byte RTP packets: ours against libsrtp2 on the same packets.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "capture/wire/srtp.h"
#include "core/base64.h"
#include "srtp_peer.h"

using namespace vedur::capture::wire;

namespace {

std::vector<uint8_t> master() {
  std::vector<uint8_t> m(30);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 17 + 1);
  return m;
}

std::vector<uint8_t> plain_packet(size_t size) {
  std::vector<uint8_t> p(size);
  p[0] = 0x80;
  p[1] = 96;
  p[8] = 0x12;
  p[9] = 0x34;
  p[10] = 0x56;
  p[11] = 0x78;
  for (size_t i = 12; i < size; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

void set_seq(std::vector<uint8_t>& p, uint16_t seq) {
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
}

void BM_SrtpProtect(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto ctx = *srtp_context_from_key(vedur::core::base64_encode(master()));
  auto send_state = SrtpSendState::for_ssrc(0x12345678);
  const auto plain = plain_packet(size);
  std::vector<uint8_t> packet;
  packet.reserve(size + 64);
  uint16_t seq = 0;
  for (auto _ : state) {
    packet.assign(plain.begin(), plain.end());
    set_seq(packet, seq++);
    if (!srtp_protect_rtp(send_state, *ctx, packet)) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SrtpProtect)->Arg(1200)->Arg(200);

void BM_Libsrtp2Protect(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  vedur_peers::SrtpPeer peer(master(), vedur_peers::SrtpPeer::Direction::Outbound);
  const auto plain = plain_packet(size);
  std::vector<uint8_t> packet;
  packet.reserve(size + 64);
  uint16_t seq = 0;
  for (auto _ : state) {
    packet.assign(plain.begin(), plain.end());
    set_seq(packet, seq++);
    if (peer.protect_rtp(packet) != 0) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Libsrtp2Protect)->Arg(1200)->Arg(200);

void BM_SrtcpUnprotect(benchmark::State& state) {
  auto ctx = *srtp_context_from_key(vedur::core::base64_encode(master()));
  vedur_peers::SrtpPeer server(master(), vedur_peers::SrtpPeer::Direction::Outbound);
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < 4096; ++i) {
    std::vector<uint8_t> rr = {0x81, 0xc9, 0x00, 0x07, 0, 0, 0xbe, 0xef};
    rr.resize(32, 0x11);
    server.protect_rtcp(rr);
    datagrams.push_back(rr);
  }
  std::vector<uint8_t> work;
  size_t i = 0;
  SrtcpReplayWindow replay;
  for (auto _ : state) {
    if (i == datagrams.size()) {
      state.PauseTiming();
      replay = SrtcpReplayWindow{};
      i = 0;
      state.ResumeTiming();
    }
    work.assign(datagrams[i].begin(), datagrams[i].end());
    ++i;
    benchmark::DoNotOptimize(srtcp_unprotect(*ctx, replay, work));
  }
}
BENCHMARK(BM_SrtcpUnprotect);

}  // namespace

BENCHMARK_MAIN();
