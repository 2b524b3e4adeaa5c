// The short-sound player on a Linux desktop: PulseAudio's simple API. The stream is opened on
// the caller's thread (so an unreachable server fails the call), then written and drained on a
// thread of its own that closes it.

#include <pulse/error.h>
#include <pulse/simple.h>

#include "core/log.h"
#include "core/thread.h"
#include "os/audio/play_sound.h"

namespace vedur::os::audio {

bool pulse_play(const WaveData& wave) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = wave.rate;
  spec.channels = static_cast<uint8_t>(wave.channels);
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "Vedur", PA_STREAM_PLAYBACK, nullptr, "cue", &spec,
                                    nullptr, nullptr, &error);
  if (!stream) {
    LOG_DEBUG("os::audio::pulse", "pa_simple_new: {}", pa_strerror(error));
    return false;
  }
  auto samples = wave.samples;
  auto thread = core::Thread::spawn("pulse-cue", [stream, samples] {
    int err = 0;
    if (pa_simple_write(stream, samples->data(), samples->size() * sizeof(int16_t), &err) < 0 ||
        pa_simple_drain(stream, &err) < 0) {
      LOG_DEBUG("os::audio::pulse", "playing: {}", pa_strerror(err));
    }
    pa_simple_free(stream);
  });
  if (!thread) {
    pa_simple_free(stream);
    return false;
  }
  thread->detach();
  return true;
}

}  // namespace vedur::os::audio
