#include "capture/platform/wasapi_activate.h"

#include <condition_variable>

#include "capture/platform/platform_error.h"
#include "core/log.h"
#include "core/thread.h"

namespace vedur::capture::platform {

namespace {

constexpr const char* kWasapiActivateLog = "app_lib::capture::platform::wasapi";
constexpr auto kCallerWait = std::chrono::seconds(10);
constexpr uint32_t kCompletionWaitMs = 5000;
constexpr int64_t kLoopbackBuffer = 2'000'000;  // 200 ms in 100-ns units

std::atomic<size_t> g_live_handlers{0};

}  // namespace

std::atomic<uint32_t>& webview2_browser_pid() {
  static std::atomic<uint32_t> pid{0};
  return pid;
}

// ----- the handler ------------------------------------------------------------------------------

LoopbackActivationHandler::LoopbackActivationHandler(std::shared_ptr<ActivationResultSlot> slot,
                                                     std::shared_ptr<SharedEvent> completed_event)
    : result_slot_(std::move(slot)), completed_event_(std::move(completed_event)) {
  ++g_live_handlers;
}

LoopbackActivationHandler::~LoopbackActivationHandler() {
  if (weak_ref_) weak_ref_->release();
  if (marshaler_) marshaler_->release();
  --g_live_handlers;
}

size_t LoopbackActivationHandler::live() { return g_live_handlers.load(); }

com::HResult LoopbackActivationHandler::query_interface(const com::Guid& iid, void** out) {
  if (!out) return com::kPointer;
  *out = nullptr;
  if (iid == com::Unknown::kIid) {
    *out = identity();
  } else if (iid == com::Inspectable::kIid) {
    *out = static_cast<com::Inspectable*>(this);
  } else if (iid == com::AgileObject::kIid) {
    *out = static_cast<com::AgileObject*>(this);
  } else if (iid == audio::ActivationCompletionHandler::kIid) {
    *out = static_cast<audio::ActivationCompletionHandler*>(this);
  } else if (iid == com::Marshal::kIid) {
    com::Unknown* inner = nullptr;
    {
      std::lock_guard lock(lazy_mutex_);
      if (!marshaler_) {
        com::HResult hr = com::co_create_free_threaded_marshaler(identity(), &marshaler_);
        if (com::bad(hr)) return hr;
      }
      inner = marshaler_;
    }
    // A marshaler creation that succeeded with nothing leaves nothing to answer for.
    if (!inner) return com::kNoInterface;
    return inner->query_interface(iid, out);
  } else if (iid == com::WeakReferenceSource::kIid) {
    *out = static_cast<com::WeakReferenceSource*>(this);
  } else {
    return com::kNoInterface;
  }
  add_ref();
  return com::kOk;
}

uint32_t LoopbackActivationHandler::add_ref() { return ++refs_; }

uint32_t LoopbackActivationHandler::release() {
  uint32_t n = --refs_;
  if (n == 0) {
    if (weak_link_) weak_link_->detach();
    delete this;  // gives up the result slot and the event with it
  }
  return n;
}

com::HResult LoopbackActivationHandler::activate_completed(audio::ActivationOperation* operation) {
  auto outcome = [&]() -> ActivationResult {
    if (!operation) return com::error_info(com::kPointer);
    com::HResult activate_hr = com::kFail;
    com::Unknown* raw = nullptr;
    com::HResult hr = operation->get_activate_result(&activate_hr, &raw);
    com::Ptr<com::Unknown> activated = com::Ptr<com::Unknown>::attach(raw);
    if (com::bad(hr)) return com::error_info(hr);
    if (com::bad(activate_hr)) return com::error_info(activate_hr);
    if (!activated) return core::WinError::own("null interface");
    com::Ptr<audio::AudioClient> client;
    hr = activated.query(client);
    activated.reset();
    if (com::bad(hr)) return com::error_info(hr);
    if (!client) return com::error_info(com::kPointer);
    return client;
  }();
  {
    std::optional<ActivationResult> previous;  // released outside the lock
    std::lock_guard lock(result_slot_->mutex);
    previous = std::move(result_slot_->result);
    result_slot_->result = std::move(outcome);
  }
  (void)os::kernel::set_event(completed_event_->handle.get());
  return com::kOk;
}

com::HResult LoopbackActivationHandler::get_iids(std::vector<com::Guid>* iids) {
  if (!iids) return com::kPointer;
  *iids = {audio::ActivationCompletionHandler::kIid};
  return com::kOk;
}

com::HResult LoopbackActivationHandler::get_runtime_class_name(std::u16string* name) {
  if (!name) return com::kPointer;
  name->clear();
  return com::kOk;
}

com::HResult LoopbackActivationHandler::get_trust_level(com::TrustLevel* level) {
  if (!level) return com::kPointer;
  *level = com::TrustLevel::Base;
  return com::kOk;
}

com::HResult LoopbackActivationHandler::get_weak_reference(com::WeakReference** out) {
  if (!out) return com::kPointer;
  *out = nullptr;
  std::lock_guard lock(lazy_mutex_);
  if (!weak_ref_) {
    weak_link_ = std::make_shared<com::WeakLink>(identity(), &refs_);
    com::HResult hr = com::create_weak_reference(weak_link_, &weak_ref_);
    if (com::bad(hr)) return hr;
  }
  weak_ref_->add_ref();
  *out = weak_ref_;
  return com::kOk;
}

// ----- the one-result channel ----------------------------------------------------------------

struct ActivationSender::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<LoopbackClient>> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

ActivationSender::~ActivationSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->cv.notify_all();
}

bool ActivationSender::send(Result<LoopbackClient> value) {
  std::optional<Result<LoopbackClient>> dropped;  // released outside the lock
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->value) {
      dropped = std::move(value);
      return false;
    }
    state_->value = std::move(value);
  }
  state_->cv.notify_all();
  return true;
}

namespace {

// The caller's end: waits on the kernel clock until the deadline.
class ActivationReceiver {
 public:
  explicit ActivationReceiver(std::shared_ptr<ActivationSender::State> s) : state_(std::move(s)) {}
  ~ActivationReceiver() {
    std::optional<Result<LoopbackClient>> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped = std::move(state_->value);
  }
  // None when nothing came before the deadline or the sender ended without sending.
  std::optional<Result<LoopbackClient>> recv_until(core::Instant deadline) {
    std::unique_lock lock(state_->mutex);
    os::kernel::clock().wait_until(lock, state_->cv, deadline,
                                   [&] { return state_->value.has_value() || state_->sender_gone; });
    if (!state_->value) return std::nullopt;
    auto v = std::move(state_->value);
    state_->value.reset();
    return v;
  }

 private:
  std::shared_ptr<ActivationSender::State> state_;
};

Result<LoopbackClient> activation_outcome(uint32_t pid, uint32_t mode) {
  // 1. The multithreaded apartment, for as long as the thread lives.
  com::HResult hr = com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded);
  if (com::bad(hr)) {
    return Errf("CoInitializeEx on activation thread: {}", core::hresult_text(com::hr_bits(hr)));
  }

  // 2. The parameters, in a blob variant.
  audio::ActivationParams params{audio::kActivationTypeProcessLoopback, pid, mode};
  com::PropVariant variant;
  variant.vt = com::kVtBlob;
  variant.blob.size = sizeof params;
  variant.blob.data = reinterpret_cast<uint8_t*>(&params);

  // 3. The result slot and the completion event.
  auto slot = std::make_shared<ActivationResultSlot>();
  os::kernel::Handle raw_event = os::kernel::create_event(nullptr, false, false, nullptr);
  if (!raw_event) {
    return Errf("CreateEventW: {}", last_error_text());
  }
  auto event = std::make_shared<SharedEvent>(raw_event);

  // 4. The handler, and the activation itself.
  com::Ptr<LoopbackActivationHandler> handler =
      com::Ptr<LoopbackActivationHandler>::attach(new LoopbackActivationHandler(slot, event));
  com::Ptr<audio::ActivationOperation> operation;
  hr = audio::activate_audio_interface_async(audio::kProcessLoopbackPath, audio::AudioClient::kIid,
                                             &variant, handler.get(), operation.put());
  if (com::bad(hr)) return Errf("ActivateAudioInterfaceAsync: {}", platform_error(hr));
  if (!operation) return Errf("ActivateAudioInterfaceAsync: {}", platform_error(0));

  // 5. The completion signals the event.
  if (os::kernel::wait_for_single_object(event->handle.get(), kCompletionWaitMs) !=
      os::kernel::WaitResult::Signalled) {
    // The handler keeps its share of the event and the slot for a completion still to come.
    return Err("ActivateAudioInterfaceAsync timed out");
  }

  // 6. What the completion left.
  std::optional<ActivationResult> taken;
  {
    std::lock_guard lock(slot->mutex);
    taken = std::move(slot->result);
    slot->result.reset();
  }
  if (!taken) return Err("ActivateAudioInterfaceAsync callback never fired");
  if (auto* err = std::get_if<core::WinError>(&*taken)) {
    return Errf("ActivateAudioInterfaceAsync activation failed: {}", err->text());
  }
  com::Ptr<audio::AudioClient> client = std::get<com::Ptr<audio::AudioClient>>(std::move(*taken));

  // 7. The default render endpoint's mix format.
  auto endpoint_client = default_render_client("default");
  if (!endpoint_client) return tl::unexpected(endpoint_client.error());
  audio::WaveFormat* mix = nullptr;
  hr = (*endpoint_client)->get_mix_format(&mix);
  if (com::bad(hr) || !mix) {
    com::co_task_mem_free(mix);
    return Errf("GetMixFormat on default endpoint: {}", platform_error(hr));
  }
  audio::WaveFormatExtensible format;
  format.format = *mix;
  if (mix->format_tag == audio::kFormatExtensible && mix->extra_size >= 22) {
    format = *reinterpret_cast<const audio::WaveFormatExtensible*>(mix);
  }

  // 8. Initialise the loopback client in that format.
  hr = client->initialize(audio::ShareMode::Shared,
                          audio::kStreamFlagLoopback | audio::kStreamFlagEventCallback,
                          kLoopbackBuffer, 0, mix, nullptr);
  // 9. The format block goes back; the rest is released as it leaves scope.
  com::co_task_mem_free(mix);
  if (com::bad(hr)) {
    return Errf("IAudioClient::Initialize (process loopback): {}", platform_error(hr));
  }
  return LoopbackClient{std::move(client), format};
}

}  // namespace

Result<com::Ptr<audio::AudioClient>> default_render_client(std::string_view endpoint) {
  com::Ptr<audio::DeviceEnumerator> enumerator;
  com::HResult hr = com::co_create_instance(audio::kClsidDeviceEnumerator, nullptr,
                                            com::kClsctxAll, audio::DeviceEnumerator::kIid,
                                            enumerator.put_void());
  if (com::bad(hr) || !enumerator) {
    return Errf("CoCreateInstance IMMDeviceEnumerator: {}", platform_error(hr));
  }
  com::Ptr<audio::AudioDevice> device;
  hr = enumerator->get_default_audio_endpoint(audio::DataFlow::Render, audio::Role::Console,
                                              device.put());
  if (com::bad(hr) || !device) return Errf("GetDefaultAudioEndpoint: {}", platform_error(hr));
  com::Ptr<audio::AudioClient> client;
  hr = device->activate(audio::AudioClient::kIid, com::kClsctxAll, nullptr, client.put_void());
  if (com::bad(hr) || !client) return Errf("Activate {} endpoint: {}", endpoint, platform_error(hr));
  return client;
}

void activate_audio_interface(ActivationSender sender, uint32_t pid, uint32_t mode) {
  // 10. A caller that stopped waiting drops the outcome (and with it a client).
  (void)sender.send(activation_outcome(pid, mode));
}

Result<LoopbackClient> activate_process_loopback(uint32_t pid, uint32_t mode) {
  auto state = std::make_shared<ActivationSender::State>();
  ActivationReceiver receiver(state);
  auto thread = core::Thread::spawn(
      "wasapi-activate",
      [sender = std::make_shared<ActivationSender>(state), pid, mode]() mutable {
        activate_audio_interface(std::move(*sender), pid, mode);
      });
  if (!thread) return Errf("Failed to spawn activation thread: {}", thread.error());
  thread->detach();

  core::Clock& clock = os::kernel::clock();
  const core::Instant now = clock.now();
  const core::Instant deadline =
      now > core::Instant::max() - kCallerWait ? core::Instant::max() : now + kCallerWait;
  auto got = receiver.recv_until(deadline);
  if (!got) return Err("process loopback activation timed out");
  if (!*got) return Errf("process loopback activation failed: {}", got->error());
  return std::move(**got);
}

Result<LoopbackClient> activate_exclude_self_loopback() {
  const uint32_t own = os::kernel::current_process_id();
  const uint32_t browser = webview2_browser_pid().load();
  if (browser == 0) {
    LOG_WARN(kWasapiActivateLog,
             "[WASAPI] WebView2 browser PID not set; falling back to current PID ({}) — "
             "screen-share watchers may hear themselves",
             own);
    return activate_process_loopback(own, kLoopbackExclude);
  }
  auto first = activate_process_loopback(browser, kLoopbackExclude);
  if (first) return first;
  if (browser == own) return first;
  LOG_WARN(kWasapiActivateLog,
           "[WASAPI] Exclude-tree activation over WebView2 PID {} failed ({}); falling back to "
           "current PID ({})",
           browser, first.error(), own);
  return activate_process_loopback(own, kLoopbackExclude);
}

}  // namespace vedur::capture::platform
