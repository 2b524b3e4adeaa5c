#include "capture/platform/wasapi_audio.h"

#include <opus/opus.h>

#include <array>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "capture/platform/platform_error.h"
#include "capture/platform/process.h"
#include "capture/platform/target_id.h"
#include "capture/platform/wasapi_activate.h"
#include "capture/platform/wasapi_resample.h"
#include "capture/platform/wasapi_streams.h"
#include "capture/wire/audio_rtp.h"
#include "capture/wire/destination.h"
#include "capture/wire/srtp.h"
#include "core/log.h"
#include "core/panic.h"
#include "os/net/udp.h"
#include "os/win/window.h"

namespace vedur::capture::platform {

namespace {

constexpr const char* kWasapiAudioLog = "app_lib::capture::platform::wasapi";
constexpr const char* kCommandsLog = "app_lib::capture::commands";
constexpr const char* kRtpLog = "app_lib::capture::wire::audio_rtp";

constexpr int kSendBufferBytes = 524'288;
constexpr uint32_t kSampleWaitMs = 100;
constexpr auto kCompanionCheck = std::chrono::seconds(2);
constexpr size_t kFrameSamples = 1920;   // 960 stereo frames, 20 ms at 48 kHz
constexpr int kFramePerChannel = 960;
constexpr size_t kOpusPacketBytes = 4096;

struct AudioSlots {
  core::Slot<std::optional<AudioSession>> session;
  core::Slot<std::optional<std::string>> error;
  // Which start the error slot belongs to: a replaced stream that ends late must not leave its
  // failure in the slot its successor has just cleared.
  std::mutex error_mutex;
  uint64_t generation = 0;
  core::Slot<std::optional<std::string>> pending_target;
};
AudioSlots& slots() {
  static auto* s = new AudioSlots();
  return *s;
}

// ["a.exe", "b.exe"]
std::string list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  return out + "]";
}

// How one capture session ended.
struct Stopped {};
struct Retarget {
  std::string target;
};
struct Failed {
  std::string text;
};
using SessionEnd = std::variant<Stopped, Retarget, Failed>;

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using OpusEncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;

// The per-session state; everything is released when it goes.
struct CaptureSession {
  com::Ptr<audio::AudioClient> client;
  com::Ptr<audio::AudioCaptureClient> capture;
  os::kernel::UniqueHandle sample_event;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  OpusEncoderPtr encoder;
  SampleRing ring;
  ResampleState resample;
  std::vector<float> silence;
  std::array<float, kFrameSamples> frame{};
  std::array<uint8_t, kOpusPacketBytes> packet{};
  core::Instant last_companion_check{};
};

std::string window_target(os::win::Hwnd hwnd) { return window_target_id(os::win::value(hwnd)); }

// Activates the loopback client for the current target. An unreadable "hwnd:" number ends the
// stream with the parser's text; a failed activation with the activation's text.
Result<LoopbackClient> activate_for_target(const std::string& target) {
  if (target_kind(target) == TargetRef::Kind::Window) {
    auto parsed = parse_target_id(target);
    if (!parsed) return tl::unexpected(parsed.error());
    const uint64_t* number = &parsed->handle;
    uint32_t pid = 0;
    const uint32_t thread =
        os::win::GetWindowThreadProcessId(static_cast<os::win::Hwnd>(*number), &pid);
    if (thread == 0 || pid == 0) {
      LOG_WARN(kWasapiAudioLog, "[WASAPI] GetWindowThreadProcessId failed — falling back to exclude-self "
                     "loopback");
      return activate_exclude_self_loopback();
    }
    auto included = activate_process_loopback(pid, kLoopbackInclude);
    if (included) return included;
    LOG_WARN(kWasapiAudioLog,
             "[WASAPI] Process loopback activation failed ({}), falling back to exclude-self "
             "loopback",
             included.error());
    return activate_exclude_self_loopback();
  }
  return activate_exclude_self_loopback();
}

// Steps 3 to 7 of a session: format, capture service, encoder, event, start.
Result<CaptureSession> open_session(LoopbackClient activated) {
  CaptureSession s;
  s.client = std::move(activated.client);
  // The packets come in the format the client was initialised with.
  const audio::WaveFormat& format = activated.format.format;
  if (!is_ieee_float(format)) return Err("mix format is not IEEE float");
  if (format.channels == 0) return Err("mix format has no channels");
  s.channels = format.channels;
  s.sample_rate = format.samples_per_sec;

  com::HResult hr = s.client->get_service(audio::AudioCaptureClient::kIid, s.capture.put_void());
  if (com::bad(hr) || !s.capture) return Errf("GetService: {}", platform_error(hr));

  int opus_error = OPUS_OK;
  s.encoder.reset(opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &opus_error));
  if (opus_error != OPUS_OK || !s.encoder) {
    s.encoder.reset();
    return Errf("opus_encoder_create: {}", opus_strerror(opus_error));
  }
  if (int e = opus_encoder_ctl(s.encoder.get(), OPUS_SET_BITRATE(128'000)); e != OPUS_OK) {
    LOG_WARN(kWasapiAudioLog, "[WASAPI] Opus set_bitrate failed: {}", opus_strerror(e));
  }
  if (int e = opus_encoder_ctl(s.encoder.get(), OPUS_SET_INBAND_FEC(1)); e != OPUS_OK) {
    LOG_WARN(kWasapiAudioLog, "[WASAPI] Opus set_inband_fec failed: {}", opus_strerror(e));
  }
  if (int e = opus_encoder_ctl(s.encoder.get(), OPUS_SET_PACKET_LOSS_PERC(10)); e != OPUS_OK) {
    LOG_WARN(kWasapiAudioLog, "[WASAPI] Opus set_packet_loss_perc failed: {}", opus_strerror(e));
  }

  s.resample = ResampleState{};
  s.silence.clear();

  auto event = create_sample_event();
  if (!event) return tl::unexpected(event.error());
  s.sample_event = std::move(*event);
  hr = s.client->set_event_handle(s.sample_event.get());
  if (com::bad(hr)) return Errf("SetEventHandle: {}", platform_error(hr));
  hr = s.client->start();
  if (com::bad(hr)) return Err(audio_client_start_error(com::error_info(hr)));
  s.frame.fill(0.f);
  s.packet.fill(0);
  s.last_companion_check = os::kernel::clock().now();
  return s;
}

// Moves whatever the client holds into the ring. Answers a failure only for ReleaseBuffer.
std::optional<std::string> drain(CaptureSession& s) {
  for (;;) {
    uint32_t next = 0;
    if (com::bad(s.capture->get_next_packet_size(&next)) || next == 0) return std::nullopt;
    uint8_t* data = nullptr;
    uint32_t frames = 0, flags = 0;
    com::HResult hr = s.capture->get_buffer(&data, &frames, &flags, nullptr, nullptr);
    if (com::bad(hr) || hr == audio::kBufferEmpty) return std::nullopt;
    const size_t count = static_cast<size_t>(frames) * s.channels;
    if ((flags & audio::kBufferFlagSilent) || !data) {
      s.silence.assign(count, 0.f);
      resample_to_stereo_48k(s.ring, s.silence, s.channels, s.sample_rate, s.resample);
    } else {
      resample_to_stereo_48k(s.ring, std::span(reinterpret_cast<const float*>(data), count),
                             s.channels, s.sample_rate, s.resample);
    }
    hr = s.capture->release_buffer(frames);
    if (com::bad(hr)) return fmt::format("ReleaseBuffer: {}", platform_error(hr));
  }
}

void encode_and_send(CaptureSession& s, wire::AudioRtpSender& sender) {
  while (s.ring.size() >= kFrameSamples) {
    std::copy_n(s.ring.begin(), kFrameSamples, s.frame.begin());
    s.ring.erase(s.ring.begin(), s.ring.begin() + kFrameSamples);
    const opus_int32 n = opus_encode_float(s.encoder.get(), s.frame.data(), kFramePerChannel,
                                           s.packet.data(), static_cast<opus_int32>(s.packet.size()));
    if (n >= 1) wire::send_audio_rtp(sender, std::span(s.packet.data(), static_cast<size_t>(n)));
  }
}

SessionEnd run_session(CaptureSession& s, const std::string& current,
                       const CompanionSet& companions, wire::AudioRtpSender& sender,
                       const core::StopFlag& stop) {
  core::Clock& clock = os::kernel::clock();
  for (;;) {
    if (core::stop_requested(stop)) {
      (void)s.client->stop();
      return Stopped{};
    }
    if (auto pending = pending_audio_target().take(); pending && *pending != current) {
      LOG_INFO(kWasapiAudioLog, "[WASAPI] User switch, moving audio to {}", *pending);
      (void)s.client->stop();
      return Retarget{std::move(*pending)};
    }
    const core::Instant now = clock.now();
    if (std::chrono::duration_cast<std::chrono::seconds>(now - s.last_companion_check) >=
        kCompanionCheck) {
      s.last_companion_check = now;
      if (target_kind(current) == TargetRef::Kind::Window) {
        auto window = read_window_id(current);
        if (!window || !os::win::IsWindow(static_cast<os::win::Hwnd>(*window))) {
          LOG_INFO(kWasapiAudioLog, "[WASAPI] Current target {} is dead — reporting source-lost", current);
          (void)s.client->stop();
          return Failed{fmt::format("source lost: the window {} closed", current)};
        }
      }
      if (!companions.upgrade.empty()) {
        if (auto hwnd = find_companion_process_window(companions.upgrade)) {
          std::string next = window_target(*hwnd);
          if (next != current) {
            LOG_INFO(kWasapiAudioLog, "[WASAPI] Upgrade companion found, switching audio to {}", next);
            (void)s.client->stop();
            return Retarget{std::move(next)};
          }
        }
      }
    }
    (void)os::kernel::wait_for_single_object(s.sample_event.get(), kSampleWaitMs);
    if (auto failure = drain(s)) return Failed{std::move(*failure)};
    encode_and_send(s, sender);
  }
}

}  // namespace

core::Slot<std::optional<std::string>>& pending_audio_target() { return slots().pending_target; }

Status run_wasapi_audio(const AudioStreamArgs& args, const core::StopFlag& stop) {
  // Set-up, once per thread.
  com::HResult hr = com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded);
  if (com::bad(hr)) return Errf("CoInitializeEx: {}", core::hresult_text(com::hr_bits(hr)));

  std::string current = args.target_id;
  CompanionSet companions = companions_for_target(current);
  LOG_INFO(kWasapiAudioLog, "[WASAPI] Initial companions for {}: upgrade={} downgrade={}", current,
           list_text(companions.upgrade), list_text(companions.downgrade));

  auto dest = wire::parse_ip_port(args.ip, args.port);
  if (!dest) return Errf("Bad dest addr: {}", dest.error());

  // The socket is bound in the destination's address family, so an IPv6 call works too.
  auto socket = os::net::open_connected_udp(*dest, kSendBufferBytes);
  if (!socket) return Errf("Audio RTP sender: {}", socket.error());
  wire::SrtpContextPtr srtp;
  if (args.srtp_key) {
    auto ctx = wire::srtp_context_from_key(*args.srtp_key);
    if (!ctx) return Errf("Audio RTP sender: SRTP key: {}", ctx.error());
    srtp = std::move(*ctx);
    LOG_INFO(kRtpLog, "[AudioRtp] SRTP enabled (AES_CM_128_HMAC_SHA1_80)");
  }
  wire::AudioRtpSender sender =
      wire::make_audio_rtp_sender(std::shared_ptr<os::net::UdpSocket>(std::move(*socket)),
                                  args.ssrc, args.payload_type, std::move(srtp),
                                  os::kernel::clock());

  // One pass per capture session.
  for (;;) {
    if (core::stop_requested(stop)) return Ok();
    auto activated = activate_for_target(current);
    if (!activated) return tl::unexpected(activated.error());

    SessionEnd end;
    {
      auto session = open_session(std::move(*activated));
      if (!session) {
        end = Failed{session.error()};
      } else {
        end = run_session(*session, current, companions, sender, stop);
      }
    }  // the session's event, encoder, ring and clients go here

    if (std::holds_alternative<Stopped>(end)) return Ok();
    if (auto* r = std::get_if<Retarget>(&end)) {
      current = std::move(r->target);
      companions = companions_for_target(current);
      LOG_INFO(kWasapiAudioLog, "[WASAPI] Swapped to {}: upgrade={} downgrade={}", current,
               list_text(companions.upgrade), list_text(companions.downgrade));
      continue;
    }
    auto& failed = std::get<Failed>(end);
    if (!companions.downgrade.empty()) {
      if (auto hwnd = find_companion_process_window(companions.downgrade)) {
        std::string next = window_target(*hwnd);
        if (next != current) {
          LOG_INFO(kWasapiAudioLog, "[WASAPI] Source gone, falling back to {}", next);
          current = std::move(next);
          companions = companions_for_target(current);
          continue;
        }
      }
    }
    // Nowhere to go: the stream ends, and says why.
    return tl::unexpected(std::move(failed.text));
  }
}

void run_audio_thread(AudioStreamArgs args, core::StopFlag stop, uint64_t generation) {
  Status outcome;
  try {
    outcome = run_wasapi_audio(args, stop);
  } catch (...) {
    std::string message = core::report_caught(std::current_exception(), {"wasapi-audio", 0});
    LOG_ERROR(kCommandsLog, "[WASAPI] Audio thread PANICKED: {}", message);
    outcome = Errf("Audio thread panicked: {}", message);
  }
  if (!outcome) {
    LOG_ERROR(kCommandsLog, "[WASAPI] Share audio stopped: {}", outcome.error());
    std::lock_guard lock(slots().error_mutex);
    if (slots().generation == generation) slots().error.set(outcome.error());
  }
}

SeatedSessions& audio_sessions() {
  static auto* sessions = new SeatedSessions(kAudioSeats, slots().session);
  return *sessions;
}

void start_native_audio(AudioStreamArgs args, StartAnswer answer) {
  stop_native_audio_session();
  uint64_t generation = 0;
  {
    std::lock_guard lock(slots().error_mutex);
    generation = ++slots().generation;
    slots().error.set(std::nullopt);
  }
  slots().pending_target.set(std::nullopt);
  SessionStart session;
  session.thread_name = "wasapi-audio";
  // The flag is the thread's own in the registry too, so a shutdown of all threads stops it.
  session.stop = core::make_stop_flag();
  session.body = [args = std::move(args), stop = session.stop, generation]() mutable {
    run_audio_thread(std::move(args), stop, generation);
  };
  session.answer = std::move(answer);
  session.answer.done = [done = std::move(session.answer.done)](Status started) {
    if (started) return done(Ok());
    done(Errf("Failed to spawn audio capture thread: {}", started.error()));
  };
  audio_sessions().start(std::move(session));
}

std::optional<AudioSession> take_native_audio_session() { return audio_sessions().take(); }

void stop_native_audio_session() {
  if (auto taken = take_native_audio_session()) spawn_capture_stop(std::move(*taken));
}

std::optional<std::string> get_native_audio_error() { return slots().error.get(); }

}  // namespace vedur::capture::platform
