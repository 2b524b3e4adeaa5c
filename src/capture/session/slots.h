#pragma once
// The process-wide state through which the capture commands and the one running share talk to
// each other. Every slot is a value behind its own mutex, held only to copy, replace or take
// it, and no code holds two of them at once; flags and counters are atomics.
//
// Shares are told apart by their generation: each start takes the next number, and a share's
// writes to the error and stop-reason slots only land while it is still the newest share, so a
// share still tearing down never overwrites what a newer one reports.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "capture/platform/session_handle.h"
#include "core/slot.h"
#include "os/shell/ipc.h"

namespace vedur::capture::session {

// --- the share --------------------------------------------------------------------------------

// The running share's handle; empty before the first start and after every stop.
core::Slot<std::optional<platform::SessionHandle>>& session_slot();

// The generation of the newest share that was started (0 before the first start).
uint64_t current_share_generation();
// True while `generation` is the newest share's.
bool is_current_share(uint64_t generation);
// Takes the next generation for a share about to start.
uint64_t advance_share_generation();
// Gives the generation back when the share's thread could not be started; it stays taken when
// another start took a newer one meanwhile.
void withdraw_share_generation(uint64_t generation);

// The error of the last share that ended with one. Written only while `generation` is the
// newest share's; answers whether it was written.
bool set_capture_error(uint64_t generation, std::string text);
std::optional<std::string> capture_error();
// Why the last share ended on its own (source lost, network thread failed), same rule.
bool set_stop_reason(uint64_t generation, std::string text);
std::optional<std::string> stop_reason();
// Empties both slots (a new share starts).
void clear_share_reports();

// A target the page asked to switch to; the capture loop takes it at its next pass.
void set_pending_target_switch(std::string target_id);
std::optional<std::string> take_pending_target_switch();
void clear_pending_target_switch();

// --- audience ---------------------------------------------------------------------------------

// The watcher count and the demand for the mid and low rungs as last set by the page;
// kUnknownWatchers means unknown (counts as watchers present).
inline constexpr uint32_t kUnknownWatchers = 0xFFFFFFFF;
struct StreamWatchers {
  std::atomic<uint32_t> count{kUnknownWatchers};
  std::atomic<uint32_t> mid_demand{kUnknownWatchers};
  std::atomic<uint32_t> low_demand{kUnknownWatchers};

  // All three back to unknown (the newest share's teardown).
  void reset() {
    count.store(kUnknownWatchers);
    mid_demand.store(kUnknownWatchers);
    low_demand.store(kUnknownWatchers);
  }
};
inline StreamWatchers stream_watchers;

// Raised by notify_viewer_joined; the share consumes it with exchange(false) and clears it when
// it starts.
inline std::atomic<bool> viewer_joined{false};

// --- preview ----------------------------------------------------------------------------------

// The channel preview frames go to, bound to the page that opened it.
core::Slot<std::optional<os::shell::IpcChannel>>& preview_channel();
// The preview is on; the frame outputs clear it when a send fails.
inline std::atomic<bool> preview_on{false};
// The page asked for a keyframe it can start decoding from; consumed with exchange(false).
inline std::atomic<bool> preview_keyframe_request{false};
// Preview off: both flags cleared, the channel released.
void turn_preview_off();

// --- bitstream recording ----------------------------------------------------------------------

// What the recording should write to. Every arming gets a new epoch, so a recording that was
// stopped and armed again between two frames is seen as a new recording (a new file), even
// though the armed flag reads raised both times.
struct RecordingTarget {
  std::string path;
  uint64_t epoch = 0;
};
// The armed flag: raised by start_bitstream_recording and by the share's set-up (recording
// path from the environment), cleared by stop_bitstream_recording and the newest share's
// teardown.
inline std::atomic<bool> recording_armed{false};
// Stores the path under a new epoch and raises the armed flag; answers the epoch.
uint64_t arm_recording(std::string path);
// The path last armed (kept after a stop), with its epoch; none before the first arming.
std::optional<RecordingTarget> recording_target();

// What the per-frame step should do with its recording, given whether it has a file open and
// the epoch it was opened under: keep writing, close it, open the armed target, or close the
// old file and open the new target.
struct RecordingStep {
  bool close = false;
  std::optional<RecordingTarget> open;
};
RecordingStep next_recording_step(bool file_open, uint64_t open_epoch);

// The file a recording writes to: `path` when it does not exist or is empty; otherwise the
// first free "{stem}-{n}{ext}" (n from 1), logged, so no recording ever truncates one that
// holds data.
std::string recording_file_for(const std::string& path);

// --- values the statistics show ---------------------------------------------------------------

// The share encrypts with SRTP (cleared at every network set-up, raised once SRTP is on).
inline std::atomic<bool> share_srtp_enabled{false};
// The normalised h264Baseline of the last start (the statistics' profile).
inline std::atomic<bool> share_h264_baseline{false};

}  // namespace vedur::capture::session
