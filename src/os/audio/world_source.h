#pragma once
// Process audio from the simulated World: each process plays what the World says it plays.

#include "os/audio/sources.h"
#include "os/sim/world.h"

namespace vedur::os::audio {

class WorldAudioSource final : public ProcessAudioSource {
 public:
  explicit WorldAudioSource(const sim::World& world) : world_(world) {}
  std::vector<ProcessSound> processes() const override;

 private:
  const sim::World& world_;
};

}  // namespace vedur::os::audio
