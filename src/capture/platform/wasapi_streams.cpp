#include "capture/platform/wasapi_streams.h"

#include <unicode/ustring.h>

#include <mutex>

#include "capture/platform/platform_error.h"
#include "core/log.h"
#include "core/text.h"

namespace vedur::capture::platform {

namespace {

constexpr const char* kWasapiStreamsLog = "app_lib::capture::platform::wasapi";
constexpr int64_t kStreamBuffer = 2'000'000;  // 200 ms in 100-ns units

struct ClipMicSlot {
  std::mutex mutex;
  std::optional<std::string> label;
};
ClipMicSlot& clip_mic_slot() {
  static auto* slot = new ClipMicSlot();
  return *slot;
}

// Frees a mix-format block when it goes out of scope.
struct FormatBlock {
  audio::WaveFormat* p = nullptr;
  ~FormatBlock() { com::co_task_mem_free(p); }
  void free() {
    com::co_task_mem_free(p);
    p = nullptr;
  }
};

com::HResult create_enumerator(com::Ptr<audio::DeviceEnumerator>& out) {
  return com::co_create_instance(audio::kClsidDeviceEnumerator, nullptr, com::kClsctxAll,
                                 audio::DeviceEnumerator::kIid, out.put_void());
}

// The friendly name of an endpoint, or none when any step fails or the value is not valid
// UTF-16 text.
std::optional<std::string> friendly_name(audio::AudioDevice* device) {
  com::Ptr<audio::PropertyStore> store;
  if (com::bad(device->open_property_store(audio::kStorageRead, store.put())) || !store) {
    return std::nullopt;
  }
  com::PropVariant value;
  com::HResult hr = store->get_value(audio::kPropertyFriendlyName, &value);
  std::optional<std::string> name;
  if (com::ok(hr) && value.vt == com::kVtLpwstr && value.pwsz) {
    std::u16string_view units(value.pwsz);
    bool valid = true;
    for (size_t i = 0; i < units.size() && valid; ++i) {
      char16_t u = units[i];
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
          ++i;
        } else {
          valid = false;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        valid = false;
      }
    }
    if (valid) name = core::utf16_to_utf8_lossy(units);
  }
  com::prop_variant_clear(&value);
  return name;
}

// The endpoint whose name matches `label`: an exact match, else the first prefix match either
// way, else none. Failures skip an endpoint or end the walk, silently.
com::Ptr<audio::AudioDevice> find_capture_endpoint(audio::DeviceEnumerator* enumerator,
                                                   const std::string& label) {
  const std::string wanted = normalize_device_name(label);
  com::Ptr<audio::DeviceCollection> collection;
  if (com::bad(enumerator->enum_audio_endpoints(audio::DataFlow::Capture,
                                                audio::kDeviceStateActive, collection.put())) ||
      !collection) {
    return nullptr;
  }
  uint32_t count = 0;
  if (com::bad(collection->get_count(&count))) return nullptr;
  com::Ptr<audio::AudioDevice> partial;
  for (uint32_t i = 0; i < count; ++i) {
    com::Ptr<audio::AudioDevice> device;
    if (com::bad(collection->item(i, device.put())) || !device) continue;
    auto name = friendly_name(device.get());
    if (!name) continue;
    const std::string have = normalize_device_name(*name);
    if (have == wanted) return device;
    if (!partial && (have.starts_with(wanted) || wanted.starts_with(have))) partial = device;
  }
  return partial;
}

}  // namespace

bool is_ieee_float(const audio::WaveFormat& format) {
  if (format.format_tag == audio::kFormatIeeeFloat) return true;
  if (format.format_tag == audio::kFormatExtensible && format.extra_size >= 22) {
    return reinterpret_cast<const audio::WaveFormatExtensible*>(&format)->sub_format ==
           audio::kSubtypeIeeeFloat;
  }
  return false;
}

std::string audio_client_start_error(const core::WinError& error) {
  return fmt::format("IAudioClient::Start: {}", error.text());
}

std::string normalize_device_name(std::string_view name) {
  std::string_view trimmed = core::trim_unicode_space(name);
  std::u16string units = core::utf8_to_utf16_lossy(trimmed);
  if (units.empty()) return {};
  std::u16string lower(units.size() * 2 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
                           reinterpret_cast<const UChar*>(units.data()),
                           static_cast<int32_t>(units.size()), "", &status);
  if (U_FAILURE(status) || n < 0) return core::ascii_lower(trimmed);
  lower.resize(static_cast<size_t>(n));
  return core::utf16_to_utf8_lossy(lower);
}

Result<os::kernel::UniqueHandle> create_sample_event() {
  os::kernel::Handle h = os::kernel::create_event(nullptr, false, false, nullptr);
  if (!h || h == os::kernel::kInvalidHandle) {
    return Errf("CreateEventW (sample-ready): {}",
                last_error_text());
  }
  return os::kernel::UniqueHandle(h);
}

Result<WasapiStream> open_endpoint_stream(audio::AudioDevice* device) {
  com::Ptr<audio::AudioClient> client;
  com::HResult hr = device->activate(audio::AudioClient::kIid, com::kClsctxAll, nullptr,
                                     client.put_void());
  if (com::bad(hr) || !client) return Errf("Activate endpoint: {}", platform_error(hr));
  FormatBlock mix;
  hr = client->get_mix_format(&mix.p);
  if (com::bad(hr) || !mix.p) return Errf("GetMixFormat: {}", platform_error(hr));
  if (!is_ieee_float(*mix.p)) return Err("mix format is not IEEE float");
  hr = client->initialize(audio::ShareMode::Shared, 0, kStreamBuffer, 0, mix.p, nullptr);
  const uint32_t rate = mix.p->samples_per_sec;
  const uint16_t channels = mix.p->channels;
  mix.free();
  if (com::bad(hr)) return Errf("IAudioClient::Initialize: {}", platform_error(hr));
  com::Ptr<audio::AudioCaptureClient> capture;
  hr = client->get_service(audio::AudioCaptureClient::kIid, capture.put_void());
  if (com::bad(hr) || !capture) return Errf("GetService: {}", platform_error(hr));
  hr = client->start();
  if (com::bad(hr)) return Err(audio_client_start_error(com::error_info(hr)));
  return WasapiStream{std::nullopt, std::move(client), std::move(capture), rate, channels};
}

Result<WasapiStream> open_clip_mic_stream() {
  std::optional<std::string> label = clip_mic_label();

  com::Ptr<audio::DeviceEnumerator> enumerator;
  com::HResult hr = create_enumerator(enumerator);
  if (com::bad(hr) || !enumerator) {
    return Errf("CoCreateInstance IMMDeviceEnumerator: {}", platform_error(hr));
  }

  if (label) {
    com::Ptr<audio::AudioDevice> chosen = find_capture_endpoint(enumerator.get(), *label);
    if (!chosen) {
      LOG_WARN(kWasapiStreamsLog, "[WASAPI] clip mic \"{}\" isn't connected — using the Windows default",
               *label);
    } else {
      auto stream = open_endpoint_stream(chosen.get());
      if (stream) return stream;
      LOG_WARN(kWasapiStreamsLog, "[WASAPI] clip mic \"{}\" wouldn't open ({}) — using the Windows default",
               *label, stream.error());
    }
  }

  com::Ptr<audio::AudioDevice> device;
  hr = enumerator->get_default_audio_endpoint(audio::DataFlow::Capture, audio::Role::Console,
                                              device.put());
  if (com::bad(hr) || !device) {
    hr = enumerator->get_default_audio_endpoint(audio::DataFlow::Capture,
                                                audio::Role::Communications, device.put());
    if (com::bad(hr) || !device) {
      return Errf("GetDefaultAudioEndpoint (mic): {}", platform_error(hr));
    }
  }
  return open_endpoint_stream(device.get());
}

Result<MixFormat> default_render_mix_format() {
  auto client = default_render_client("render");
  if (!client) return tl::unexpected(client.error());
  FormatBlock mix;
  com::HResult hr = (*client)->get_mix_format(&mix.p);
  if (com::bad(hr) || !mix.p) return Errf("GetMixFormat: {}", platform_error(hr));
  if (!is_ieee_float(*mix.p)) return Err("mix format is not IEEE float");
  return MixFormat{mix.p->channels, mix.p->samples_per_sec};
}

Result<WasapiStream> open_webview_loopback_stream() {
  const uint32_t browser = webview2_browser_pid().load();
  if (browser == 0) return Err("WebView2 browser PID not set");
  auto activated = activate_process_loopback(browser, kLoopbackInclude);
  if (!activated) return tl::unexpected(activated.error());
  // The stream's packets come in the format the client was initialised with.
  const audio::WaveFormat& format = activated->format.format;
  if (!is_ieee_float(format)) return Err("mix format is not IEEE float");
  auto event = create_sample_event();
  if (!event) return tl::unexpected(event.error());
  com::Ptr<audio::AudioClient> client = std::move(activated->client);
  com::Ptr<audio::AudioCaptureClient> capture;
  com::HResult hr = client->get_service(audio::AudioCaptureClient::kIid, capture.put_void());
  if (com::bad(hr) || !capture) return Errf("GetService: {}", platform_error(hr));
  hr = client->set_event_handle(event->get());
  if (com::bad(hr)) return Errf("SetEventHandle: {}", platform_error(hr));
  hr = client->start();
  if (com::bad(hr)) return Err(audio_client_start_error(com::error_info(hr)));
  return WasapiStream{std::move(*event), std::move(client), std::move(capture),
                      format.samples_per_sec, format.channels};
}

void set_clip_mic(std::optional<std::string> label) {
  std::optional<std::string> value;
  if (label) {
    std::string_view trimmed = core::trim_unicode_space(*label);
    if (!trimmed.empty()) value = std::string(trimmed);
  }
  std::optional<std::string> old;  // freed outside the lock
  {
    ClipMicSlot& slot = clip_mic_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.label == value) return;
    LOG_INFO(kWasapiStreamsLog, "[WASAPI] clip mic → {}", value ? *value : std::string("Windows default"));
    old = std::exchange(slot.label, std::move(value));
    clip_mic_generation().fetch_add(1);
  }
}

std::optional<std::string> clip_mic_label() {
  ClipMicSlot& slot = clip_mic_slot();
  std::lock_guard lock(slot.mutex);
  return slot.label;
}

std::atomic<uint64_t>& clip_mic_generation() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

}  // namespace vedur::capture::platform
