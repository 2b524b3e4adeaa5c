#pragma once
// The clip cue: a short stereo PCM sound built into the program, played each time a clip file
// has been written so that a hotkey press gets an audible confirmation.

#include <cstdint>
#include <span>

namespace vedur::notify {

// Starts the cue and returns at once; never blocks and never reports failure to the caller.
// When the system refuses to play it, the warning of `warn_clip_cue_failed_once` is logged
// (once per process). Safe to call from any thread.
void play_clip_cue();

// Logs "[Sounds] clip cue failed to play ..." at warn level the first time it is called in the
// process; every later call does nothing.
void warn_clip_cue_failed_once();

// The embedded RIFF/WAVE bytes (PCM, 2 channels, 44,100 Hz, 16 bits); static for the process.
std::span<const uint8_t> clip_cue_wav();

}  // namespace vedur::notify
