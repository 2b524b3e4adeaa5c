// Audio clients and their capture service: a stream's position follows the kernel clock while
// it runs; whole 10 ms packets of freshly mixed PCM are handed out in order; a reader that
// falls more than a buffer behind loses the oldest data and sees a discontinuity.

#include <cstring>
#include <mutex>
#include <vector>

#include "os/audio/objects.h"

namespace vedur::os::audio::detail {

namespace {

using com::kOk;
using com::kPointer;
using core::Duration;
using core::Instant;

constexpr int64_t kHundredNs = 10'000'000;  // 100-ns units per second
__extension__ typedef __int128 I128;  // wide intermediates for frame and time products

bool is_float_format(const WaveFormat& f) {
  if (f.format_tag == kFormatIeeeFloat) return true;
  if (f.format_tag == kFormatExtensible && f.extra_size >= 22) {
    return reinterpret_cast<const WaveFormatExtensible*>(&f)->sub_format == kSubtypeIeeeFloat;
  }
  return false;
}

bool is_pcm_format(const WaveFormat& f) {
  if (f.format_tag == kFormatPcm) return true;
  if (f.format_tag == kFormatExtensible && f.extra_size >= 22) {
    return reinterpret_cast<const WaveFormatExtensible*>(&f)->sub_format == kSubtypePcm;
  }
  return false;
}

// A format this stack can produce: float 32-bit or PCM 16-bit with consistent sizes.
bool valid_format(const WaveFormat& f) {
  const bool fl = is_float_format(f), pcm = is_pcm_format(f);
  if (!fl && !pcm) return false;
  if (fl && f.bits_per_sample != 32) return false;
  if (pcm && f.bits_per_sample != 16) return false;
  if (f.channels < 1 || f.channels > 8) return false;
  if (f.samples_per_sec < 8000 || f.samples_per_sec > 384000) return false;
  if (f.block_align != f.channels * f.bits_per_sample / 8) return false;
  if (f.avg_bytes_per_sec != f.samples_per_sec * f.block_align) return false;
  return true;
}

// Timing of a stream, shared with the event it signals.
class Timing final : public kernel::SignalSchedule {
 public:
  void configure(uint32_t rate, uint32_t period) {
    std::lock_guard lock(mutex_);
    rate_ = rate;
    period_ = period;
  }
  void start(Instant now) {
    std::lock_guard lock(mutex_);
    running_ = true;
    started_ = now;
  }
  void stop(Instant now) {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    base_ += now - started_;
    running_ = false;
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  // Frames the device has produced by `now`.
  uint64_t position(Instant now) const {
    std::lock_guard lock(mutex_);
    return frames_at(elapsed_locked(now));
  }
  std::optional<Instant> next_signal_after(Instant since) override {
    std::lock_guard lock(mutex_);
    if (!running_ || period_ == 0) return std::nullopt;
    Instant from = since < started_ ? started_ : since;
    uint64_t k = frames_at(elapsed_locked(from)) / period_ + 1;
    // First instant at which k whole periods exist.
    I128 need_ns = (static_cast<I128>(k) * period_ * 1'000'000'000 + rate_ - 1) / rate_;
    Duration need{static_cast<int64_t>(need_ns)};
    return started_ + (need - base_);
  }
  // The first frame of the stream at or after instant `t` (0 for instants before frame 0).
  uint64_t frame_at(Instant t) const {
    std::lock_guard lock(mutex_);
    const Instant zero = started_ - base_;
    if (t <= zero) return 0;
    const I128 ns = (t - zero).count();
    return static_cast<uint64_t>((ns * rate_ + 999'999'999) / 1'000'000'000);
  }
  // 100-ns time of a frame of the stream (its capture instant).
  uint64_t time_of(uint64_t frame, Instant now) const {
    std::lock_guard lock(mutex_);
    (void)now;
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (started_ - base_).time_since_epoch());
    I128 ns = since_epoch.count() + static_cast<I128>(frame) * 1'000'000'000 / rate_;
    return static_cast<uint64_t>(ns / 100);
  }

 private:
  Duration elapsed_locked(Instant now) const {
    return running_ && now > started_ ? base_ + (now - started_) : base_;
  }
  uint64_t frames_at(Duration elapsed) const {
    return static_cast<uint64_t>(static_cast<I128>(elapsed.count()) * rate_ / 1'000'000'000);
  }

  mutable std::mutex mutex_;
  uint32_t rate_ = 48000;
  uint32_t period_ = 480;
  bool running_ = false;
  Instant started_{};
  Duration base_{0};
};

class ClientImpl;

class CaptureImpl final : public Object<AudioCaptureClient> {
 public:
  explicit CaptureImpl(ClientImpl* client);
  ~CaptureImpl() override;
  HResult get_buffer(uint8_t** data, uint32_t* frames, uint32_t* flags, uint64_t* device_position,
                     uint64_t* qpc_position) override;
  HResult release_buffer(uint32_t frames) override;
  HResult get_next_packet_size(uint32_t* frames) override;

 private:
  ClientImpl* client_;  // holds a reference
};

class ClientImpl final : public Object<AudioClient> {
 public:
  explicit ClientImpl(ClientTarget target)
      : Object(Engine::global().clients), target_(std::move(target)),
        timing_(std::make_shared<Timing>()) {}

  // Asking an activated client for its interfaces can fail like any interface query.
  HResult query_interface(const Guid& iid, void** out) override {
    bool empty = false;
    if (auto hr = fault_code("IAudioClient::QueryInterface", &empty)) {
      if (out) *out = nullptr;
      return *hr;
    }
    return Object::query_interface(iid, out);
  }

  HResult initialize(ShareMode mode, uint32_t stream_flags, int64_t buffer_duration,
                     int64_t periodicity, const WaveFormat* format, const Guid* session) override {
    (void)session;
    bool empty = false;
    if (auto hr = fault_code("IAudioClient::Initialize", &empty)) return *hr;
    std::lock_guard lock(mutex_);
    if (initialized_) return misuse(kAlreadyInitialized);
    if (!format) return kPointer;
    if (mode != ShareMode::Shared) return kExclusiveModeNotAllowed;
    if (periodicity != 0) return kInvalidDevicePeriod;
    if (buffer_duration < 0) return com::kInvalidArg;
    if (stream_flags & ~(kStreamFlagLoopback | kStreamFlagEventCallback)) return com::kInvalidArg;
    if (!valid_format(*format)) return kUnsupportedFormat;
    const bool loopback = stream_flags & kStreamFlagLoopback;
    if (target_.process_loopback) {
      if (!loopback) return kWrongEndpointType;
    } else {
      auto ep = Engine::global().endpoint(target_.endpoint_id);
      if (!ep || !(ep->state & kDeviceStateActive)) return kDeviceInvalidated;
      if (loopback && ep->flow != DataFlow::Render) return kWrongEndpointType;
      // Shared mode takes the endpoint's own mix format only.
      const WaveFormat& mix = ep->mix_format.format;
      if (format->samples_per_sec != mix.samples_per_sec || format->channels != mix.channels ||
          format->bits_per_sample != mix.bits_per_sample ||
          is_float_format(*format) != is_float_format(mix)) {
        return kUnsupportedFormat;
      }
      tone_ = {ep->tone_hz, ep->level, 0};
      endpoint_render_ = ep->flow == DataFlow::Render;
    }
    format_ = *format;
    is_float_ = is_float_format(*format);
    flags_ = stream_flags;
    period_ = std::max<uint32_t>(1, format_.samples_per_sec / 100);
    const int64_t asked = (static_cast<int64_t>(buffer_duration) * format_.samples_per_sec +
                           kHundredNs - 1) / kHundredNs;
    buffer_frames_ = static_cast<uint32_t>(std::max<int64_t>(asked, 2 * int64_t{period_}));
    timing_->configure(format_.samples_per_sec, period_);
    packet_.assign(static_cast<size_t>(period_) * format_.block_align, 0);
    initialized_ = true;
    return kOk;
  }

  HResult get_buffer_size(uint32_t* frames) override {
    if (!frames) return kPointer;
    std::lock_guard lock(mutex_);
    if (!initialized_) return misuse(kNotInitialized);
    *frames = buffer_frames_;
    return kOk;
  }

  HResult get_mix_format(WaveFormat** format) override {
    if (!format) return kPointer;
    *format = nullptr;
    bool empty = false;
    if (auto hr = fault_code("IAudioClient::GetMixFormat", &empty)) return *hr;
    // The process-loopback device has no mix format of its own.
    if (target_.process_loopback) return com::kNotImplemented;
    auto ep = Engine::global().endpoint(target_.endpoint_id);
    if (!ep) return kDeviceInvalidated;
    const bool ext = ep->mix_format.format.format_tag == kFormatExtensible;
    size_t bytes = ext ? sizeof(WaveFormatExtensible) : sizeof(WaveFormat);
    void* block = com::co_task_mem_alloc(bytes);
    if (!block) return com::kOutOfMemory;
    std::memcpy(block, &ep->mix_format, bytes);
    *format = static_cast<WaveFormat*>(block);
    return kOk;
  }

  HResult get_service(const Guid& iid, void** out) override {
    if (!out) return kPointer;
    *out = nullptr;
    bool empty = false;
    if (auto hr = fault_code("IAudioClient::GetService", &empty)) return *hr;
    std::lock_guard lock(mutex_);
    if (!initialized_) return misuse(kNotInitialized);
    if (!(iid == AudioCaptureClient::kIid)) return com::kNoInterface;
    const bool captures = target_.process_loopback || !endpoint_render_ ||
                          (flags_ & kStreamFlagLoopback);
    if (!captures) return kWrongEndpointType;
    *out = static_cast<AudioCaptureClient*>(new CaptureImpl(this));
    return kOk;
  }

  HResult set_event_handle(kernel::Handle event) override {
    bool empty = false;
    if (auto hr = fault_code("IAudioClient::SetEventHandle", &empty)) return *hr;
    std::lock_guard lock(mutex_);
    if (!initialized_) return misuse(kNotInitialized);
    if (!(flags_ & kStreamFlagEventCallback)) return misuse(kEventHandleNotExpected);
    auto obj = kernel::event_object(event);
    if (!obj) return com::kInvalidArg;
    obj->attach(timing_);
    event_ = std::move(obj);
    return kOk;
  }

  HResult start() override {
    bool empty = false;
    if (auto hr = fault_code("IAudioClient::Start", &empty)) return *hr;
    std::lock_guard lock(mutex_);
    if (!initialized_) return misuse(kNotInitialized);
    if (timing_->running()) return misuse(kNotStopped);
    if ((flags_ & kStreamFlagEventCallback) && !event_) return misuse(kEventHandleNotSet);
    if (!device_ok()) return kDeviceInvalidated;
    timing_->start(kernel::clock().now());
    return kOk;
  }

  HResult stop() override {
    bool empty = false;
    if (auto hr = fault_code("IAudioClient::Stop", &empty)) return *hr;
    std::lock_guard lock(mutex_);
    if (!initialized_) return misuse(kNotInitialized);
    if (!timing_->running()) return com::kFalse;
    timing_->stop(kernel::clock().now());
    return kOk;
  }

  HResult reset() override {
    std::lock_guard lock(mutex_);
    if (!initialized_) return misuse(kNotInitialized);
    if (timing_->running()) return misuse(kNotStopped);
    if (outstanding_) return misuse(kOutOfOrder);
    read_pos_ = timing_->position(kernel::clock().now());
    discontinuity_ = false;
    return kOk;
  }

  // ----- the capture service ------------------------------------------------------------------

  HResult next_packet_size(uint32_t* frames) {
    if (!frames) return kPointer;
    *frames = 0;
    bool empty = false;
    if (auto hr = fault_code("IAudioCaptureClient::GetNextPacketSize", &empty)) return *hr;
    std::lock_guard lock(mutex_);
    if (!device_ok()) return kDeviceInvalidated;
    *frames = catch_up() >= period_ ? period_ : 0;
    return kOk;
  }

  HResult get_packet(uint8_t** data, uint32_t* frames, uint32_t* flags, uint64_t* position,
                     uint64_t* qpc) {
    if (!data || !frames || !flags) return kPointer;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    bool empty = false;
    if (auto hr = fault_code("IAudioCaptureClient::GetBuffer", &empty)) {
      // An empty result of GetBuffer is the platform's own: "buffer empty", no frames.
      return empty ? kBufferEmpty : *hr;
    }
    std::lock_guard lock(mutex_);
    if (outstanding_) return misuse(kOutOfOrder);
    if (!device_ok()) return kDeviceInvalidated;
    if (catch_up() < period_) return kBufferEmpty;
    std::vector<Tone> tones = current_tones();
    // A burst sounds in the frames its instants cover; one outside this packet is not heard.
    std::erase_if(tones, [&](Tone& t) {
      if (!t.during) return false;
      t.from_frame = timing_->frame_at(t.during->first);
      t.until_frame = timing_->frame_at(t.during->second);
      return t.until_frame <= read_pos_ || t.from_frame >= read_pos_ + period_;
    });
    const int64_t first_ns =
        static_cast<int64_t>(timing_->time_of(read_pos_, kernel::clock().now())) * 100;
    std::vector<PcmVoice> voices = current_voices(first_ns);
    uint32_t f = 0;
    // Tones (possibly none: zeros) with the voices that sound in this packet added on top.
    render_tones(tones, read_pos_, format_.samples_per_sec, format_.channels, is_float_, period_,
                 packet_);
    const bool voiced = !voices.empty() && mix_voices(voices, first_ns, format_.samples_per_sec,
                                                      format_.channels, is_float_, period_, packet_);
    if (tones.empty() && !voiced) {
      f |= kBufferFlagSilent;
      // The data of a silent packet means nothing; make a reader that plays it anyway heard.
      for (size_t i = 0; i < packet_.size(); ++i) packet_[i] = static_cast<uint8_t>(0x5A ^ (i * 37));
    }
    if (discontinuity_) f |= kBufferFlagDataDiscontinuity;
    *data = packet_.data();
    *frames = period_;
    *flags = f;
    if (position) *position = read_pos_;
    if (qpc) *qpc = timing_->time_of(read_pos_, kernel::clock().now());
    outstanding_ = true;
    return kOk;
  }

  HResult release_packet(uint32_t frames) {
    bool empty = false;
    if (auto hr = fault_code("IAudioCaptureClient::ReleaseBuffer", &empty)) return *hr;
    std::lock_guard lock(mutex_);
    if (!outstanding_) return misuse(kOutOfOrder);
    if (frames != 0 && frames != period_) return misuse(kInvalidSize);
    outstanding_ = false;
    if (frames == period_) {
      read_pos_ += frames;
      discontinuity_ = false;
      Engine::global().count_captured(frames);
    }
    return kOk;
  }

 private:
  HResult misuse(HResult hr) {
    Engine::global().count_misuse();
    return hr;
  }

  bool device_ok() const {
    if (target_.process_loopback) return true;
    auto ep = Engine::global().endpoint(target_.endpoint_id);
    return ep && (ep->state & kDeviceStateActive);
  }

  // Frames waiting to be read; a backlog beyond the buffer drops its oldest whole periods.
  uint64_t catch_up() {
    const uint64_t pos = timing_->position(kernel::clock().now());
    if (pos < read_pos_) return 0;
    uint64_t waiting = pos - read_pos_;
    if (waiting > buffer_frames_ && !outstanding_) {
      uint64_t drop = waiting - buffer_frames_;
      drop = (drop + period_ - 1) / period_ * period_;
      read_pos_ += drop;
      discontinuity_ = true;
      waiting = pos - read_pos_;
    }
    return waiting;
  }

  std::vector<Tone> current_tones() const {
    if (target_.process_loopback) {
      auto procs = Engine::global().source()->processes();
      return select_tones(procs, target_.pid, target_.include_tree);
    }
    if (endpoint_render_) {  // loopback of a render endpoint: everything played
      auto procs = Engine::global().source()->processes();
      return select_tones(procs, 0, false);
    }
    if (tone_.hz > 0 && tone_.level > 0) return {tone_};
    return {};
  }

  // Played PCM this stream hears: process loopback its tree's (or everything else's), render
  // loopback everything; a microphone hears none.
  std::vector<PcmVoice> current_voices(int64_t from_ns) const {
    if (target_.process_loopback)
      return Engine::global().voices(target_.pid, target_.include_tree, from_ns);
    if (endpoint_render_) return Engine::global().voices(0, false, from_ns);
    return {};
  }

  std::mutex mutex_;
  ClientTarget target_;
  std::shared_ptr<Timing> timing_;
  bool initialized_ = false;
  WaveFormat format_{};
  bool is_float_ = true;
  uint32_t flags_ = 0;
  uint32_t period_ = 480;
  uint32_t buffer_frames_ = 0;
  bool endpoint_render_ = false;
  Tone tone_;
  std::shared_ptr<kernel::EventObject> event_;
  std::vector<uint8_t> packet_;
  uint64_t read_pos_ = 0;
  bool discontinuity_ = false;
  bool outstanding_ = false;
};

CaptureImpl::CaptureImpl(ClientImpl* client)
    : Object(Engine::global().capture_clients), client_(client) {
  client_->add_ref();
}
CaptureImpl::~CaptureImpl() { client_->release(); }
HResult CaptureImpl::get_buffer(uint8_t** data, uint32_t* frames, uint32_t* flags,
                                uint64_t* device_position, uint64_t* qpc_position) {
  return client_->get_packet(data, frames, flags, device_position, qpc_position);
}
HResult CaptureImpl::release_buffer(uint32_t frames) { return client_->release_packet(frames); }
HResult CaptureImpl::get_next_packet_size(uint32_t* frames) {
  return client_->next_packet_size(frames);
}

}  // namespace

AudioClient* create_client(ClientTarget target) { return new ClientImpl(std::move(target)); }

}  // namespace vedur::os::audio::detail
