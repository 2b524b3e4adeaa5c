// The bitstream tools of the encoder side on 1080p units made by libaom: keyframe recognition
// and appending a temporal unit to an IVF recording, against libaom's own time to encode the
// same frame (the goal: each tool at most 1 % of a frame's encode cost) and, for the file
// write, a single plain write of the same bytes.

#include <benchmark/benchmark.h>

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "capture/encode/bitstream.h"
#include "capture/encode/ivf.h"
#include "ivf_reader.h"

using namespace vedur::capture::encode;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFramesPerFile = 64;  // a recording is started afresh after this many frames

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_encode: %s\n", what.c_str());
  std::exit(1);
}

// An I420 picture like a shared screen: a soft gradient with light noise, rows of small dark
// glyph-like blocks, and a bright square that moves with `index`.
struct Picture {
  std::vector<uint8_t> y, u, v;
};

Picture make_picture(int index) {
  Picture p;
  p.y.resize(kWidth * kHeight);
  p.u.resize(kWidth * kHeight / 4);
  p.v.resize(kWidth * kHeight / 4);
  uint32_t seed = 12345;
  for (int r = 0; r < kHeight; ++r) {
    for (int c = 0; c < kWidth; ++c) {
      seed = seed * 1664525u + 1013904223u;
      const bool square = c >= 200 + 8 * index && c < 600 + 8 * index && r >= 300 && r < 700;
      const bool glyph = r % 24 < 14 && c % 12 < 7 && ((r / 24 * 7 + c / 12 * 3) % 5 != 0);
      const int base = 60 + (r + c) / 40 + static_cast<int>(seed >> 29);
      p.y[r * kWidth + c] = square ? 235 : glyph ? 20 : static_cast<uint8_t>(base);
    }
  }
  for (int r = 0; r < kHeight / 2; ++r) {
    for (int c = 0; c < kWidth / 2; ++c) {
      p.u[r * kWidth / 2 + c] = static_cast<uint8_t>(100 + c / 40);
      p.v[r * kWidth / 2 + c] = static_cast<uint8_t>(150 - r / 30);
    }
  }
  return p;
}

// A realtime AV1 encoder at 1080p30, 6 Mbit/s, as a screen share would run it.
class Av1Encoder {
 public:
  Av1Encoder() {
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    if (aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME) != AOM_CODEC_OK) {
      die("aom config");
    }
    cfg.g_w = kWidth;
    cfg.g_h = kHeight;
    cfg.g_timebase = {1, 30};
    cfg.g_threads = 1;
    cfg.g_lag_in_frames = 0;
    cfg.rc_end_usage = AOM_CBR;
    cfg.rc_target_bitrate = 6000;
    cfg.kf_mode = AOM_KF_DISABLED;
    if (aom_codec_enc_init(&ctx_, iface, &cfg, 0) != AOM_CODEC_OK) die("aom init");
    if (aom_codec_control(&ctx_, AOME_SET_CPUUSED, 10) != AOM_CODEC_OK) die("cpu-used");
  }
  ~Av1Encoder() { aom_codec_destroy(&ctx_); }

  std::vector<uint8_t> encode(Picture& p, bool keyframe) {
    aom_image_t img;
    aom_img_wrap(&img, AOM_IMG_FMT_I420, kWidth, kHeight, 1, p.y.data());
    img.planes[AOM_PLANE_U] = p.u.data();
    img.planes[AOM_PLANE_V] = p.v.data();
    img.stride[AOM_PLANE_Y] = kWidth;
    img.stride[AOM_PLANE_U] = img.stride[AOM_PLANE_V] = kWidth / 2;
    if (aom_codec_encode(&ctx_, &img, pts_++, 1, keyframe ? AOM_EFLAG_FORCE_KF : 0) !=
        AOM_CODEC_OK) {
      die("encode");
    }
    std::vector<uint8_t> unit;
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx_, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const uint8_t*>(pkt->data.frame.buf);
      unit.insert(unit.end(), b, b + pkt->data.frame.sz);
    }
    return unit;
  }

 private:
  aom_codec_ctx_t ctx_;
  int64_t pts_ = 0;
};

// One 1080p keyframe and the inter frame after it, encoded once.
struct Units {
  std::vector<uint8_t> key, delta;
};

const Units& units() {
  static const Units u = [] {
    Av1Encoder enc;
    Picture a = make_picture(0), b = make_picture(1);
    Units out;
    out.key = enc.encode(a, true);
    out.delta = enc.encode(b, false);
    if (!is_av1_keyframe(out.key) || is_av1_keyframe(out.delta)) die("unexpected frame types");
    return out;
  }();
  return u;
}

// An H.264 IDR access unit as large as the AV1 keyframe: the fixture's SPS, PPS and IDR slice,
// then the slice repeated (a keyframe of many slices).
std::vector<uint8_t> large_h264_idr() {
  std::string error;
  auto ivf = vedur_peers::read_ivf(std::string(VEDUR_FIXTURES) + "/video/h264_idr_p.ivf", &error);
  if (!ivf) die(error);
  const std::vector<uint8_t>& idr = ivf->frames[0];
  std::vector<uint8_t> au = idr;
  while (au.size() < units().key.size()) au.insert(au.end(), idr.begin() + 30, idr.end());
  if (!is_keyframe_access_unit(au, true)) die("the H.264 unit is not a keyframe");
  return au;
}

// libaom's time for the very units the tools below are measured on: the first keyframe of a
// fresh encoder, or the inter frame after it (the encoder's set-up and that keyframe untimed).
void BM_LibaomEncode1080p(benchmark::State& state) {
  const bool key = state.range(0) != 0;
  Picture pics[2] = {make_picture(0), make_picture(1)};
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto enc = std::make_unique<Av1Encoder>();
    if (!key) (void)enc->encode(pics[0], true);
    state.ResumeTiming();
    auto unit = enc->encode(pics[key ? 0 : 1], key);
    state.PauseTiming();
    bytes = unit.size();
    enc.reset();
    state.ResumeTiming();
  }
  state.counters["unit_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LibaomEncode1080p)->ArgName("key")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_IsKeyframeAv1(benchmark::State& state) {
  const auto& unit = state.range(0) ? units().key : units().delta;
  for (auto _ : state) benchmark::DoNotOptimize(is_keyframe_access_unit(unit, false));
  state.counters["unit_bytes"] = static_cast<double>(unit.size());
}
BENCHMARK(BM_IsKeyframeAv1)->ArgName("key")->Arg(1)->Arg(0);

void BM_HasAv1SequenceHeader(benchmark::State& state) {
  const auto& unit = units().key;
  for (auto _ : state) benchmark::DoNotOptimize(has_av1_sequence_header(unit));
}
BENCHMARK(BM_HasAv1SequenceHeader);

void BM_IsKeyframeH264LargeIdr(benchmark::State& state) {
  const auto au = large_h264_idr();
  for (auto _ : state) benchmark::DoNotOptimize(is_keyframe_access_unit(au, true));
  state.counters["unit_bytes"] = static_cast<double>(au.size());
}
BENCHMARK(BM_IsKeyframeH264LargeIdr);

// The most the H.264 scan can cost: a unit whose only slice comes after 1 MiB of NAL payload
// (emulation-prevented, so it holds no start code), read byte by byte to the end.
void BM_IsKeyframeH264WholeUnitScan(benchmark::State& state) {
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x06};
  uint32_t seed = 7;
  int zeros = 0;
  while (au.size() < (1u << 20)) {
    seed = seed * 1664525u + 1013904223u;
    uint8_t b = static_cast<uint8_t>(seed >> 24);
    if (zeros == 2 && b <= 3) {
      au.push_back(3);
      zeros = 0;
    }
    au.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  for (uint8_t b : {0, 0, 0, 1, 0x65, 0x88}) au.push_back(b);
  if (!is_keyframe_access_unit(au, true)) die("the scan missed the slice");
  for (auto _ : state) benchmark::DoNotOptimize(is_keyframe_access_unit(au, true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * au.size()));
}
BENCHMARK(BM_IsKeyframeH264WholeUnitScan);

// Appends frames to a file in a fresh temporary folder; the file is started afresh (outside
// the timing) every kFramesPerFile frames so that it stays small.
template <class Open, class Append>
void run_file_writes(benchmark::State& state, const std::vector<uint8_t>& unit, Open open,
                     Append append) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vedur-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const std::filesystem::path path = std::filesystem::path(tmpl) / "bench.ivf";
  auto target = open(path);
  int n = 0;
  for (auto _ : state) {
    if (++n == kFramesPerFile) {
      state.PauseTiming();
      target = open(path);
      n = 0;
      state.ResumeTiming();
    }
    append(target, unit);
  }
  target = decltype(target){};
  std::filesystem::remove_all(tmpl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
  state.counters["unit_bytes"] = static_cast<double>(unit.size());
}

void BM_WriteIvfFrame(benchmark::State& state) {
  const auto& unit = state.range(0) ? units().key : units().delta;
  run_file_writes(
      state, unit,
      [](const std::filesystem::path& path) {
        auto rec = create_ivf_recording(path, kWidth, kHeight, 30);
        if (!rec) die(rec.error());
        return std::make_unique<IvfRecorder>(std::move(*rec));
      },
      [&](std::unique_ptr<IvfRecorder>& rec, const std::vector<uint8_t>& u) {
        rec->started = true;  // the delta frames carry no sequence header
        write_ivf_frame(*rec, u);
      });
}
BENCHMARK(BM_WriteIvfFrame)->ArgName("key")->Arg(1)->Arg(0);

// Reference: one plain write of the same bytes to a file.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void BM_PlainWrite(benchmark::State& state) {
  const auto& unit = state.range(0) ? units().key : units().delta;
  run_file_writes(
      state, unit,
      [](const std::filesystem::path& path) {
        return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      },
      [](Fd& f, const std::vector<uint8_t>& u) {
        if (::write(f.fd, u.data(), u.size()) != static_cast<ssize_t>(u.size())) die("write");
      });
}
BENCHMARK(BM_PlainWrite)->ArgName("key")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
