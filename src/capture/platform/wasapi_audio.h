#pragma once
// The live audio stream: the "wasapi-audio" thread records the shared window's process tree
// (or everything but the web view's), converts it to 48 kHz stereo, encodes 20 ms Opus frames
// and sends them as audio RTP to the call. It follows the share's target switches and the
// game's companion processes. Commands start and stop it and read its error text.

#include <cstdint>
#include <optional>
#include <string>

#include "capture/platform/session_handle.h"
#include "capture/platform/session_seats.h"
#include "core/result.h"
#include "core/slot.h"
#include "core/thread.h"

namespace vedur::capture::platform {

// The running stream's stop flag and thread.
using AudioSession = SessionHandle;

struct AudioStreamArgs {
  std::string target_id;
  std::string ip;
  uint16_t port = 0;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  std::optional<std::string> srtp_key;
};

// The threads of the running stream and of the streams stopped before it that are still
// ending hold at most this many streams (see SeatedSessions).
inline constexpr size_t kAudioSeats = 3;
// The streams' seats and the audio session slot they fill.
SeatedSessions& audio_sessions();

// Stops a running stream without waiting, clears the error text and the pending target, and
// starts a new stream: its thread starts at once when a seat is free, else once a stream
// stopped earlier has ended. `answer.done` is told Ok, or "Failed to spawn audio capture
// thread: {}".
void start_native_audio(AudioStreamArgs args, StartAnswer answer);
// Stops the running stream, if any, without waiting for it.
void stop_native_audio_session();
// Takes the running stream's handle out of its slot (for a stop that waits for the thread).
std::optional<AudioSession> take_native_audio_session();
// The failure of the last stream that ended with one.
std::optional<std::string> get_native_audio_error();

// The target the share switched to most recently; the stream takes it at its next pass.
core::Slot<std::optional<std::string>>& pending_audio_target();

// The thread's body: runs the stream and records how it ended, unless a later start
// (`generation` counts them) has replaced it by then.
void run_audio_thread(AudioStreamArgs args, core::StopFlag stop, uint64_t generation);
// Success: the stream ended because it was asked to (or moved nowhere quietly); otherwise the
// text of what ended it.
Status run_wasapi_audio(const AudioStreamArgs& args, const core::StopFlag& stop);

}  // namespace vedur::capture::platform
