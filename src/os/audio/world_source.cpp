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
    out.push_back(s);
  }
  return out;
}

}  // namespace vedur::os::audio
