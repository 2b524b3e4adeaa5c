#include "os/audio/world_source.h"

namespace vedur::os::audio {

std::vector<ProcessSound> WorldAudioSource::processes() const {
  std::vector<ProcessSound> out;
  for (const auto& p : world_.processes()) {
    ProcessSound s{.pid = p.pid, .parent_pid = p.parent_pid};
    if (p.audio) {
      s.tone_hz = p.audio->frequency_hz;
      s.level = static_cast<float>(p.audio->level);
    }
    if (!p.bursts.empty()) {
      const core::Instant epoch = world_.picture_epoch();
      for (const auto& b : p.bursts) {
        s.bursts.push_back({.from = epoch + b.at, .until = epoch + b.at + b.length, .hz = b.frequency_hz,
                            .level = static_cast<float>(b.level)});
      }
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace vedur::os::audio
