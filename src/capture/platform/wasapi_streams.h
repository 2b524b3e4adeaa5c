#pragma once
// Capture streams on audio endpoints and on the web view's process tree for the instant replay,
// the user's choice of clip microphone with its fallback to the default one, the sample-ready
// event, and the default render endpoint's mix format. Callers have entered the multithreaded
// apartment.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "capture/platform/wasapi_activate.h"
#include "core/result.h"
#include "os/audio/audio.h"
#include "os/kernel/kernel.h"

namespace vedur::capture::platform {

// An opened and started capture stream. Dropping it releases both interfaces and closes the
// event; its user stops the client first.
struct WasapiStream {
  std::optional<os::kernel::UniqueHandle> sample_event;  // the web view loopback stream only
  com::Ptr<audio::AudioClient> audio_client;
  com::Ptr<audio::AudioCaptureClient> capture_client;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

// The float test on a stream format: IEEE float, or extensible with the IEEE float sub-format.
bool is_ieee_float(const audio::WaveFormat& format);

// "IAudioClient::Start: {}" with the error's text.
std::string audio_client_start_error(const core::WinError& error);

Result<os::kernel::UniqueHandle> create_sample_event();
Result<WasapiStream> open_endpoint_stream(audio::AudioDevice* device);
Result<WasapiStream> open_clip_mic_stream();
struct MixFormat {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};
Result<MixFormat> default_render_mix_format();
Result<WasapiStream> open_webview_loopback_stream();

// The body of the set_clip_mic command.
void set_clip_mic(std::optional<std::string> label);
// The stored choice (trimmed, never empty; none for the default microphone).
std::optional<std::string> clip_mic_label();
// Counts the changes of the choice.
std::atomic<uint64_t>& clip_mic_generation();

// Names compared for the clip microphone: trimmed of Unicode white space and lower-cased in
// full Unicode.
std::string normalize_device_name(std::string_view name);

}  // namespace vedur::capture::platform
