#include "os/gpu/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vedur::os::gpu::pixels {

namespace {

using Mat = double[3][3];

uint32_t depth_of(Format f) { return f == Format::P010 ? 10 : 8; }

void mat_mul(const Mat a, const Mat b, Mat out) {
  Mat r = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  std::memcpy(out, r, sizeof(r));
}

void mat_vec(const Mat a, const double v[3], double out[3]) {
  double r[3] = {};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) r[i] += a[i][k] * v[k];
  std::memcpy(out, r, sizeof(r));
}

// Applies `step` after `acc` (acc := step ∘ acc).
void compose(Affine& acc, const Mat m, const double off[3]) {
  Mat nm;
  mat_mul(m, acc.m, nm);
  double no[3];
  mat_vec(m, acc.off, no);
  for (int i = 0; i < 3; ++i) no[i] += off[i];
  std::memcpy(acc.m, nm, sizeof(nm));
  std::memcpy(acc.off, no, sizeof(no));
}

void diagonal(Mat m, double a, double b, double c) {
  std::memset(m, 0, sizeof(Mat));
  m[0][0] = a;
  m[1][1] = b;
  m[2][2] = c;
}

// Codes of a format to the normalised signal: R'G'B' in 0..1, or Y' in 0..1 and Cb, Cr in
// -0.5..0.5.
void decode(Format f, ColorSpace cs, Mat m, double off[3]) {
  if (!format_is_yuv(f)) {
    if (cs.rgb_studio()) {
      diagonal(m, 1 / 219.0, 1 / 219.0, 1 / 219.0);
      off[0] = off[1] = off[2] = -16 / 219.0;
    } else {
      diagonal(m, 1 / 255.0, 1 / 255.0, 1 / 255.0);
      off[0] = off[1] = off[2] = 0;
    }
    return;
  }
  const uint32_t d = depth_of(f);
  if (cs.yuv_full()) {
    const double max = double((1u << d) - 1);
    diagonal(m, 1 / max, 1 / max, 1 / max);
    off[0] = 0;
    off[1] = off[2] = -double(1u << (d - 1)) / max;
  } else {
    const double s = double(1u << (d - 8));
    diagonal(m, 1 / (219 * s), 1 / (224 * s), 1 / (224 * s));
    off[0] = -16 / 219.0;
    off[1] = off[2] = -128 / 224.0;
  }
}

// The normalised YCbCr signal to codes of a two-plane format.
void encode(Format f, ColorSpace cs, Mat m, double off[3]) {
  const uint32_t d = depth_of(f);
  if (cs.yuv_full()) {
    const double max = double((1u << d) - 1);
    diagonal(m, max, max, max);
    off[0] = 0;
    off[1] = off[2] = double(1u << (d - 1));
  } else {
    const double s = double(1u << (d - 8));
    diagonal(m, 219 * s, 224 * s, 224 * s);
    off[0] = 16 * s;
    off[1] = off[2] = 128 * s;
  }
}

void rgb_to_yuv(bool bt709, Mat m) {
  const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
  m[0][0] = kr;
  m[0][1] = kg;
  m[0][2] = kb;
  // Cb = (B' - Y') / (2 (1 - Kb)), Cr = (R' - Y') / (2 (1 - Kr))
  const double cb = 2 * (1 - kb), cr = 2 * (1 - kr);
  m[1][0] = -kr / cb;
  m[1][1] = -kg / cb;
  m[1][2] = (1 - kb) / cb;
  m[2][0] = (1 - kr) / cr;
  m[2][1] = -kg / cr;
  m[2][2] = -kb / cr;
}

void yuv_to_rgb(bool bt709, Mat m) {
  const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
  m[0][0] = 1;
  m[0][1] = 0;
  m[0][2] = 2 * (1 - kr);
  m[1][0] = 1;
  m[1][1] = -2 * (1 - kb) * kb / kg;
  m[1][2] = -2 * (1 - kr) * kr / kg;
  m[2][0] = 1;
  m[2][1] = 2 * (1 - kb);
  m[2][2] = 0;
}

inline int clampi(int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); }
inline int64_t clampl(int64_t v, int64_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// --- Same-size RGB to 4:2:0, written straight into the destination -----------------------

// Coefficients for 8-bit RGB in memory order (byte 0, 1, 2 of a pixel).
struct RgbCoeffs {
  int32_t y[3], u[3], v[3];
  int32_t oy, ou, ov;
};

RgbCoeffs rgb_coeffs(const Affine& a, bool bgra, int luma_shift, int chroma_shift) {
  // Memory order b, g, r for BGRA; r, g, b for RGBA. The affine works on (R, G, B).
  const int order[3] = {bgra ? 2 : 0, 1, bgra ? 0 : 2};
  RgbCoeffs c{};
  const double ls = std::ldexp(1.0, luma_shift), cs = std::ldexp(1.0, chroma_shift);
  for (int i = 0; i < 3; ++i) {
    c.y[i] = int32_t(std::lround(a.m[0][order[i]] * ls));
    // Chroma works on the sum of four pixels.
    c.u[i] = int32_t(std::lround(a.m[1][order[i]] * cs / 4));
    c.v[i] = int32_t(std::lround(a.m[2][order[i]] * cs / 4));
  }
  c.oy = int32_t(std::lround(a.off[0] * ls + ls / 2));
  c.ou = int32_t(std::lround(a.off[1] * cs + cs / 2));
  c.ov = int32_t(std::lround(a.off[2] * cs + cs / 2));
  return c;
}

template <class Out, int kShift, int kMax, int kPack>
void rgb_luma_row(const uint8_t* __restrict s, Out* __restrict y, uint32_t w, const RgbCoeffs& c) {
  const int32_t k0 = c.y[0], k1 = c.y[1], k2 = c.y[2], o = c.oy;
  for (size_t x = 0; x < w; ++x) {
    const int32_t v = (k0 * s[4 * x] + k1 * s[4 * x + 1] + k2 * s[4 * x + 2] + o) >> kShift;
    y[x] = Out(clampi(v, kMax) << kPack);
  }
}

template <class Out, int kShift, int kMax, int kPack>
void rgb_chroma_row(const uint8_t* __restrict s0, const uint8_t* __restrict s1,
                    Out* __restrict uv, uint32_t pairs, const RgbCoeffs& c) {
  const int32_t u0 = c.u[0], u1 = c.u[1], u2 = c.u[2], v0 = c.v[0], v1 = c.v[1], v2 = c.v[2];
  const int32_t ou = c.ou, ov = c.ov;
  for (size_t x = 0; x < pairs; ++x) {
    const int32_t a = s0[8 * x] + s0[8 * x + 4] + s1[8 * x] + s1[8 * x + 4];
    const int32_t b = s0[8 * x + 1] + s0[8 * x + 5] + s1[8 * x + 1] + s1[8 * x + 5];
    const int32_t d = s0[8 * x + 2] + s0[8 * x + 6] + s1[8 * x + 2] + s1[8 * x + 6];
    uv[2 * x] = Out(clampi((u0 * a + u1 * b + u2 * d + ou) >> kShift, kMax) << kPack);
    uv[2 * x + 1] = Out(clampi((v0 * a + v1 * b + v2 * d + ov) >> kShift, kMax) << kPack);
  }
}

template <class Out, int kMax, int kPack>
void rgb_to_420_same_size(const Image& src, const Image& dst, const Affine& a) {
  constexpr int kShift = 16;
  const RgbCoeffs c = rgb_coeffs(a, src.format == Format::B8G8R8A8Unorm, kShift, kShift);
  const uint32_t w = dst.width, h = dst.height;
  uint8_t* chroma_base = dst.data + size_t(dst.pitch) * h;
  for (uint32_t y = 0; y < h; y += 2) {
    const uint8_t* s0 = src.data + size_t(src.pitch) * y;
    const uint8_t* s1 = s0 + src.pitch;
    rgb_luma_row<Out, kShift, kMax, kPack>(
        s0, reinterpret_cast<Out*>(dst.data + size_t(dst.pitch) * y), w, c);
    rgb_luma_row<Out, kShift, kMax, kPack>(
        s1, reinterpret_cast<Out*>(dst.data + size_t(dst.pitch) * (y + 1)), w, c);
    rgb_chroma_row<Out, kShift, kMax, kPack>(
        s0, s1, reinterpret_cast<Out*>(chroma_base + size_t(dst.pitch) * (y / 2)), w / 2, c);
  }
}

// --- The general path: intermediate rows at the source size, then scaling -----------------
//
// Intermediate samples are output codes with 16 - D fractional bits (D the output depth), so
// every output depth fits 16 bits. The scaler asks for source rows in order; each is made once
// into a small ring, so the source is read once and nothing of frame size is allocated.

constexpr int kAffineShift = 10;  // fractional bits of the intermediate coefficients
constexpr int kTapBits = 14;      // fractional bits of filter weights

// Rows of intermediate luma or chroma made from an RGB source (luma per pixel, chroma per 2x2
// block; an odd last row or column pairs with itself).
class RgbRows {
 public:
  RgbRows(const Image& src, const Affine& a, uint32_t frac) : src_(src) {
    Affine scaled = a;
    const double f = std::ldexp(1.0, int(frac));
    for (auto& row : scaled.m)
      for (double& v : row) v *= f;
    for (double& v : scaled.off) v *= f;
    c_ = rgb_coeffs(scaled, src.format == Format::B8G8R8A8Unorm, kAffineShift, kAffineShift);
  }
  uint32_t chroma_width() const { return (src_.width + 1) / 2; }
  uint32_t chroma_height() const { return (src_.height + 1) / 2; }

  void luma(uint32_t y, uint16_t* out) const {
    rgb_luma_row<uint16_t, kAffineShift, 65535, 0>(src_.data + size_t(src_.pitch) * y, out,
                                                   src_.width, c_);
  }
  void chroma(uint32_t cy, uint16_t* out) const {
    const uint32_t w = src_.width, cw = chroma_width();
    const uint8_t* s0 = src_.data + size_t(src_.pitch) * (2 * cy);
    const uint8_t* s1 = (2 * cy + 1 < src_.height) ? s0 + src_.pitch : s0;
    rgb_chroma_row<uint16_t, kAffineShift, 65535, 0>(s0, s1, out, w / 2, c_);
    if (w & 1) {
      const uint8_t* p0 = s0 + 4 * size_t(w - 1);
      const uint8_t* p1 = s1 + 4 * size_t(w - 1);
      const int32_t b0 = 2 * (p0[0] + p1[0]), b1 = 2 * (p0[1] + p1[1]), b2 = 2 * (p0[2] + p1[2]);
      out[2 * (cw - 1)] = uint16_t(
          clampi((c_.u[0] * b0 + c_.u[1] * b1 + c_.u[2] * b2 + c_.ou) >> kAffineShift, 65535));
      out[2 * (cw - 1) + 1] = uint16_t(
          clampi((c_.v[0] * b0 + c_.v[1] * b1 + c_.v[2] * b2 + c_.ov) >> kAffineShift, 65535));
    }
  }

 private:
  Image src_;
  RgbCoeffs c_;
};

// Whether the affine only rescales each channel by one power of two without offsets (the same
// matrix and range on both sides): then an intermediate sample is the code shifted.
bool plain_shift(const Affine& a, int& shift) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (i != j && std::fabs(a.m[i][j]) > 1e-12) return false;
  const double gain = a.m[0][0];
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(a.m[i][i] - gain) > 1e-12) return false;
    if (std::fabs(a.off[i]) > 1e-9) return false;
  }
  const double l = std::log2(gain);
  if (std::fabs(l - std::round(l)) > 1e-12) return false;
  shift = int(std::lround(l));
  return true;
}

// Rows of intermediate luma or chroma made from a two-plane source.
class YuvRows {
 public:
  YuvRows(const Image& src, const Affine& a, uint32_t frac, std::vector<uint16_t>& tmp)
      : src_(src), p010_(src.format == Format::P010), tmp_(tmp) {
    int shift = 0;
    plain_ = plain_shift(a, shift);
    shift_ = shift + int(frac);
    const double f = std::ldexp(1.0, int(frac) + kAffineShift);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) k_[i][j] = std::llround(a.m[i][j] * f);
      o_[i] = std::llround(a.off[i] * f);
    }
  }
  uint32_t chroma_width() const { return src_.width / 2; }
  uint32_t chroma_height() const { return src_.height / 2; }

  void luma(uint32_t y, uint16_t* out) const {
    const uint32_t w = src_.width;
    read_row(y, w, out);
    if (plain_) return shift_row(out, w);
    // A change of matrix or range: each luma sample takes the chroma of its block.
    uint16_t* uv = scratch_row(w + 2);
    read_row(src_.height + y / 2, w, uv);
    for (uint32_t x = 0; x < w; ++x) {
      const int64_t u = uv[(x / 2) * 2], v = uv[(x / 2) * 2 + 1];
      const int64_t val = (k_[0][0] * out[x] + k_[0][1] * u + k_[0][2] * v + o_[0]) >> kAffineShift;
      out[x] = uint16_t(clampl(val, 65535));
    }
  }
  void chroma(uint32_t cy, uint16_t* out) const {
    const uint32_t cw = chroma_width();
    read_row(src_.height + cy, 2 * cw, out);
    if (plain_) return shift_row(out, 2 * cw);
    // Each chroma sample takes the mean luma of its block.
    uint16_t* y0 = scratch_row(2 * size_t(src_.width));
    uint16_t* y1 = y0 + src_.width;
    read_row(2 * cy, src_.width, y0);
    read_row(2 * cy + 1, src_.width, y1);
    for (uint32_t cx = 0; cx < cw; ++cx) {
      const int64_t ysum = int64_t(y0[2 * cx]) + y0[2 * cx + 1] + y1[2 * cx] + y1[2 * cx + 1];
      const int64_t u = out[2 * cx], v = out[2 * cx + 1];
      const int64_t cu = (k_[1][0] * ysum + 4 * (k_[1][1] * u + k_[1][2] * v + o_[1])) >>
                         (kAffineShift + 2);
      const int64_t cv = (k_[2][0] * ysum + 4 * (k_[2][1] * u + k_[2][2] * v + o_[2])) >>
                         (kAffineShift + 2);
      out[2 * cx] = uint16_t(clampl(cu, 65535));
      out[2 * cx + 1] = uint16_t(clampl(cv, 65535));
    }
  }

 private:
  // Codes of `count` samples of memory row `row` (P010 words carry the code in the top bits).
  void read_row(uint32_t row, uint32_t count, uint16_t* out) const {
    const uint8_t* r = src_.data + size_t(src_.pitch) * row;
    if (p010_) {
      const uint16_t* w = reinterpret_cast<const uint16_t*>(r);
      for (size_t x = 0; x < count; ++x) out[x] = uint16_t(w[x] >> 6);
    } else {
      for (size_t x = 0; x < count; ++x) out[x] = r[x];
    }
  }
  void shift_row(uint16_t* row, uint32_t count) const {
    const int sh = shift_;
    for (size_t x = 0; x < count; ++x) row[x] = uint16_t(uint32_t(row[x]) << sh);
  }
  uint16_t* scratch_row(size_t n) const {
    if (tmp_.size() < n) tmp_.resize(n);
    return tmp_.data();
  }

  Image src_;
  bool p010_;
  bool plain_ = false;
  int shift_ = 0;
  int64_t k_[3][3] = {}, o_[3] = {};
  std::vector<uint16_t>& tmp_;
};

// Tent filter taps from `in` samples to `out` samples, both spanning the same extent.
void make_taps(Scratch::Taps& t, uint32_t in, uint32_t out) {
  if (t.in == in && t.out == out && !t.start.empty()) return;
  t.in = in;
  t.out = out;
  t.start.assign(out, 0);
  if (in == out) {
    t.n = 1;
    for (uint32_t i = 0; i < out; ++i) t.start[i] = i;
    t.weight.assign(out, 1 << kTapBits);
    return;
  }
  const double scale = double(in) / double(out);
  const double radius = std::max(1.0, scale);
  t.n = std::min<uint32_t>(in, uint32_t(std::ceil(2 * radius)) + 1);
  t.weight.assign(size_t(out) * t.n, 0);
  std::vector<double> w(t.n);
  for (uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale - 0.5;
    const int64_t first = int64_t(std::floor(center - radius)) + 1;
    const int64_t last = int64_t(std::ceil(center + radius)) - 1;
    const int64_t lo = std::clamp<int64_t>(first, 0, in - 1);
    const uint32_t s = uint32_t(std::min<int64_t>(lo, int64_t(in) - t.n));
    t.start[o] = s;
    std::fill(w.begin(), w.end(), 0.0);
    double total = 0;
    for (int64_t x = first; x <= last; ++x) {
      const double wt = 1.0 - std::fabs(double(x) - center) / radius;
      if (wt <= 0) continue;
      const int64_t xi = std::clamp<int64_t>(x, 0, in - 1);
      w[size_t(xi - s)] += wt;
      total += wt;
    }
    int32_t* dst = t.weight.data() + size_t(o) * t.n;
    int32_t sum = 0, best = 0;
    for (uint32_t k = 0; k < t.n; ++k) {
      dst[k] = int32_t(std::lround(w[k] / total * (1 << kTapBits)));
      sum += dst[k];
      if (dst[k] > dst[best]) best = int32_t(k);
    }
    dst[best] += (1 << kTapBits) - sum;
  }
}

// The horizontal pass of one row: `kTaps` weights per output sample (0: as many as the table
// says).
template <class Out, uint32_t kChannels, uint32_t kTaps>
void horizontal(const uint32_t* __restrict r, const Scratch::Taps& th, Out* __restrict dst,
                uint32_t out_w, int32_t round, int total_shift, int32_t max, uint32_t pack) {
  const uint32_t n = kTaps ? kTaps : th.n;
  const uint32_t* starts = th.start.data();
  const int32_t* weights = th.weight.data();
  for (uint32_t ox = 0; ox < out_w; ++ox) {
    const uint32_t* src = r + size_t(starts[ox]) * kChannels;
    const int32_t* wh = weights + size_t(ox) * n;
    int32_t acc[kChannels];
    for (uint32_t c = 0; c < kChannels; ++c) acc[c] = round;
    for (uint32_t k = 0; k < n; ++k) {
      for (uint32_t c = 0; c < kChannels; ++c) acc[c] += wh[k] * int32_t(src[k * kChannels + c]);
    }
    for (uint32_t c = 0; c < kChannels; ++c) {
      dst[size_t(ox) * kChannels + c] = Out(uint32_t(clampi(acc[c] >> total_shift, max)) << pack);
    }
  }
}

// Scales one plane of `kChannels` interleaved channels into an output plane, quantising to
// the output code (stored shifted left by `pack`). Source rows come from `make(y, out)` into a
// ring of as many rows as the vertical filter spans; the vertical pass fills one row of sums,
// the horizontal pass reads it.
template <class Out, uint32_t kChannels, class MakeRow>
void scale_plane(MakeRow&& make, uint32_t in_w, const Scratch::Taps& th, const Scratch::Taps& tv,
                 uint8_t* out_base, uint32_t out_pitch, uint32_t out_w, uint32_t out_h,
                 uint32_t frac, uint32_t max_code, uint32_t pack, std::vector<uint16_t>& ring,
                 std::vector<uint32_t>& row, std::vector<int64_t>& held) {
  const size_t in_row = size_t(in_w) * kChannels;
  const uint32_t slots = tv.n;
  ring.resize(in_row * slots);
  row.resize(in_row);
  held.assign(slots, -1);
  auto source_row = [&](uint32_t y) -> const uint16_t* {
    const uint32_t slot = y % slots;
    uint16_t* p = ring.data() + in_row * slot;
    if (held[slot] != int64_t(y)) {
      make(y, p);
      held[slot] = y;
    }
    return p;
  };
  const int total_shift = kTapBits + int(frac);
  const int32_t round = int32_t(1) << (total_shift - 1);
  const int32_t max = int32_t(max_code);
  for (uint32_t oy = 0; oy < out_h; ++oy) {
    const uint32_t sy = tv.start[oy];
    const int32_t* wv = tv.weight.data() + size_t(oy) * tv.n;
    uint32_t* __restrict r = row.data();
    if (tv.n == 1) {
      const uint16_t* __restrict src = source_row(sy);
      for (size_t x = 0; x < in_row; ++x) r[x] = src[x];
    } else {
      for (size_t x = 0; x < in_row; ++x) r[x] = 1u << (kTapBits - 1);
      for (uint32_t k = 0; k < tv.n; ++k) {
        const uint32_t wk = uint32_t(wv[k]);
        if (wk == 0) continue;
        const uint16_t* __restrict src = source_row(sy + k);
        for (size_t x = 0; x < in_row; ++x) r[x] += wk * src[x];
      }
      for (size_t x = 0; x < in_row; ++x) r[x] >>= kTapBits;
    }
    Out* __restrict dst = reinterpret_cast<Out*>(out_base + size_t(out_pitch) * oy);
    const uint32_t n = th.n;
    if (n == 1) {
      for (size_t x = 0; x < size_t(out_w) * kChannels; ++x) {
        dst[x] = Out(uint32_t(clampi((int32_t(r[x] << kTapBits) + round) >> total_shift, max))
                     << pack);
      }
      continue;
    }
    switch (n) {
      case 2: horizontal<Out, kChannels, 2>(r, th, dst, out_w, round, total_shift, max, pack); break;
      case 3: horizontal<Out, kChannels, 3>(r, th, dst, out_w, round, total_shift, max, pack); break;
      case 4: horizontal<Out, kChannels, 4>(r, th, dst, out_w, round, total_shift, max, pack); break;
      default: horizontal<Out, kChannels, 0>(r, th, dst, out_w, round, total_shift, max, pack); break;
    }
  }
}

template <class Out, class Rows>
void scale_planes(const Rows& rows, const Image& src, const Image& dst, uint32_t frac,
                  Scratch& scratch) {
  const uint32_t in_cw = rows.chroma_width(), in_ch = rows.chroma_height();
  const uint32_t out_cw = dst.width / 2, out_ch = dst.height / 2;
  make_taps(scratch.luma_h, src.width, dst.width);
  make_taps(scratch.luma_v, src.height, dst.height);
  make_taps(scratch.chroma_h, in_cw, out_cw);
  make_taps(scratch.chroma_v, in_ch, out_ch);
  const uint32_t depth = depth_of(dst.format);
  const uint32_t max_code = (1u << depth) - 1, pack = dst.format == Format::P010 ? 6 : 0;
  scale_plane<Out, 1>([&](uint32_t y, uint16_t* out) { rows.luma(y, out); }, src.width,
                      scratch.luma_h, scratch.luma_v, dst.data, dst.pitch, dst.width, dst.height,
                      frac, max_code, pack, scratch.luma, scratch.row, scratch.held);
  scale_plane<Out, 2>([&](uint32_t y, uint16_t* out) { rows.chroma(y, out); }, in_cw,
                      scratch.chroma_h, scratch.chroma_v,
                      dst.data + size_t(dst.pitch) * dst.height, dst.pitch, out_cw, out_ch, frac,
                      max_code, pack, scratch.chroma, scratch.row, scratch.held);
}

}  // namespace

Affine conversion(Format src, ColorSpace src_cs, Format dst, ColorSpace dst_cs) {
  Affine a;
  diagonal(a.m, 1, 1, 1);
  Mat m;
  double off[3] = {0, 0, 0};
  decode(src, src_cs, m, off);
  compose(a, m, off);
  const double zero[3] = {0, 0, 0};
  if (!format_is_yuv(src)) {
    rgb_to_yuv(dst_cs.bt709(), m);
    compose(a, m, zero);
  } else if (src_cs.bt709() != dst_cs.bt709()) {
    yuv_to_rgb(src_cs.bt709(), m);
    compose(a, m, zero);
    rgb_to_yuv(dst_cs.bt709(), m);
    compose(a, m, zero);
  }
  encode(dst, dst_cs, m, off);
  compose(a, m, off);
  return a;
}

void convert(const Image& src, ColorSpace src_cs, const Image& dst, ColorSpace dst_cs,
             Scratch& scratch) {
  const Affine a = conversion(src.format, src_cs, dst.format, dst_cs);
  const bool p010 = dst.format == Format::P010;
  const bool same_size = src.width == dst.width && src.height == dst.height;
  if (!format_is_yuv(src.format) && same_size) {
    if (p010) {
      rgb_to_420_same_size<uint16_t, 1023, 6>(src, dst, a);
    } else {
      rgb_to_420_same_size<uint8_t, 255, 0>(src, dst, a);
    }
    return;
  }
  const uint32_t frac = 16 - depth_of(dst.format);
  if (format_is_yuv(src.format)) {
    YuvRows rows(src, a, frac, scratch.tmp);
    if (p010) scale_planes<uint16_t>(rows, src, dst, frac, scratch);
    else scale_planes<uint8_t>(rows, src, dst, frac, scratch);
  } else {
    RgbRows rows(src, a, frac);
    if (p010) scale_planes<uint16_t>(rows, src, dst, frac, scratch);
    else scale_planes<uint8_t>(rows, src, dst, frac, scratch);
  }
}

void fill_black(const Image& dst, ColorSpace dst_cs) {
  const uint32_t depth = depth_of(dst.format);
  const uint32_t black = dst_cs.yuv_full() ? 0 : 16u << (depth - 8);
  const uint32_t mid = 1u << (depth - 1);
  for (uint32_t y = 0; y < dst.height + dst.height / 2; ++y) {
    uint8_t* row = dst.data + size_t(dst.pitch) * y;
    const uint32_t value = y < dst.height ? black : mid;
    if (dst.format == Format::P010) {
      auto* r = reinterpret_cast<uint16_t*>(row);
      for (uint32_t x = 0; x < dst.width; ++x) r[x] = uint16_t(value << 6);
    } else {
      std::memset(row, int(value), dst.width);
    }
  }
}

}  // namespace vedur::os::gpu::pixels
