#include "os/audio/sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>

namespace vedur::os::audio {

void ToneTable::set(ProcessSound sound) {
  std::lock_guard lock(mutex_);
  sounds_[sound.pid] = sound;
}

void ToneTable::remove(uint32_t pid) {
  std::lock_guard lock(mutex_);
  sounds_.erase(pid);
}

void ToneTable::clear() {
  std::lock_guard lock(mutex_);
  sounds_.clear();
}

std::vector<ProcessSound> ToneTable::processes() const {
  std::lock_guard lock(mutex_);
  std::vector<ProcessSound> out;
  out.reserve(sounds_.size());
  for (const auto& [pid, s] : sounds_) out.push_back(s);
  return out;
}

namespace {

// True when `pid` is `root` or descends from it. Parent links may form loops in a broken
// table; the walk stops after as many steps as there are processes.
bool in_tree(const std::vector<ProcessSound>& all, uint32_t pid, uint32_t root) {
  uint32_t cur = pid;
  for (size_t steps = 0; steps <= all.size(); ++steps) {
    if (cur == root) return true;
    if (cur == 0) return false;
    auto it = std::find_if(all.begin(), all.end(), [&](const ProcessSound& p) { return p.pid == cur; });
    if (it == all.end()) return false;
    cur = it->parent_pid;
  }
  return false;
}

}  // namespace

bool process_in_tree(const std::vector<ProcessSound>& processes, uint32_t pid, uint32_t root) {
  return root != 0 && in_tree(processes, pid, root);
}

int64_t PcmVoice::end_ns() const {
  if (rate == 0) return start_ns;
  return start_ns + static_cast<int64_t>(frames() * 1'000'000'000ull / rate);
}

bool mix_voices(const std::vector<PcmVoice>& voices, int64_t first_ns, uint32_t rate,
                uint16_t channels, bool is_float, uint32_t frames, std::span<uint8_t> out) {
  const size_t sample_bytes = is_float ? 4 : 2;
  if (rate == 0 || channels == 0 || out.size() < size_t{frames} * channels * sample_bytes)
    return false;
  bool heard = false;
  for (const auto& v : voices) {
    const uint64_t n = v.frames();
    if (n == 0 || v.rate == 0) continue;
    const int16_t* src = v.samples->data();
    for (uint32_t i = 0; i < frames; ++i) {
      const int64_t t = first_ns + static_cast<int64_t>(uint64_t{i} * 1'000'000'000ull / rate);
      if (t < v.start_ns) continue;
      // Whole seconds and the rest apart, so the product cannot overflow.
      const auto d = static_cast<uint64_t>(t - v.start_ns);
      const uint64_t k = d / 1'000'000'000 * v.rate + d % 1'000'000'000 * v.rate / 1'000'000'000;
      if (k >= n) break;
      heard = true;
      const int16_t* frame = src + k * v.channels;
      double mono = 0;
      for (uint16_t c = 0; c < v.channels; ++c) mono += frame[c];
      mono /= v.channels;
      for (uint16_t c = 0; c < channels; ++c) {
        const double add = (channels == 1 ? mono : frame[std::min<uint16_t>(c, v.channels - 1)]) / 32768.0;
        uint8_t* p = out.data() + (size_t{i} * channels + c) * sample_bytes;
        if (is_float) {
          float f;
          std::memcpy(&f, p, 4);
          f = static_cast<float>(std::clamp(f + add, -1.0, 1.0));
          std::memcpy(p, &f, 4);
        } else {
          int16_t s;
          std::memcpy(&s, p, 2);
          const double sum = std::clamp(s / 32767.0 + add, -1.0, 1.0);
          s = static_cast<int16_t>(std::lround(sum * 32767.0));
          std::memcpy(p, &s, 2);
        }
      }
    }
  }
  return heard;
}

std::vector<Tone> select_tones(const std::vector<ProcessSound>& processes, uint32_t root,
                               bool include_tree) {
  std::vector<Tone> out;
  for (const auto& p : processes) {
    const bool steady = p.tone_hz > 0 && p.level > 0;
    if (!steady && p.bursts.empty()) continue;
    bool inside = root != 0 && in_tree(processes, p.pid, root);
    if (inside != include_tree) continue;
    // A fixed phase per process, so two processes on one frequency do not simply add up.
    double phase = std::fmod(static_cast<double>(p.pid) * 0.7, 2 * std::numbers::pi);
    if (steady) out.push_back({p.tone_hz, p.level, phase});
    for (const auto& b : p.bursts) {
      if (b.hz <= 0 || b.level <= 0 || b.until <= b.from) continue;
      out.push_back({.hz = b.hz, .level = b.level, .phase = 0, .during = std::pair(b.from, b.until)});
    }
  }
  return out;
}

void render_tones(const std::vector<Tone>& tones, uint64_t first_frame, uint32_t rate,
                  uint16_t channels, bool is_float, uint32_t frames, std::span<uint8_t> out) {
  const size_t sample_bytes = is_float ? 4 : 2;
  const size_t need = static_cast<size_t>(frames) * channels * sample_bytes;
  if (out.size() < need || channels == 0 || rate == 0) return;
  std::memset(out.data(), 0, need);
  // Per tone: a rotating phasor, started from the exact phase of the first frame so packets
  // join without a seam.
  thread_local std::vector<double> mix;
  mix.assign(frames, 0.0);
  for (const auto& t : tones) {
    const double w = 2 * std::numbers::pi * t.hz / rate;
    const double cycles = t.hz * static_cast<double>(first_frame) / rate;
    const double start = 2 * std::numbers::pi * (cycles - std::floor(cycles)) + t.phase;
    double re = std::cos(start), im = std::sin(start);
    const double cr = std::cos(w), ci = std::sin(w);
    for (uint32_t i = 0; i < frames; ++i) {
      const uint64_t frame = first_frame + i;
      if (frame >= t.from_frame && frame < t.until_frame) mix[i] += t.level * im;
      const double nre = re * cr - im * ci;
      im = re * ci + im * cr;
      re = nre;
    }
  }
  uint8_t* p = out.data();
  for (uint32_t i = 0; i < frames; ++i) {
    double v = std::clamp(mix[i], -1.0, 1.0);
    for (uint16_t c = 0; c < channels; ++c) {
      if (is_float) {
        float f = static_cast<float>(v);
        std::memcpy(p, &f, 4);
        p += 4;
      } else {
        auto s = static_cast<int16_t>(std::lround(v * 32767.0));
        std::memcpy(p, &s, 2);
        p += 2;
      }
    }
  }
}

}  // namespace vedur::os::audio
