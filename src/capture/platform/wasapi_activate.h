#pragma once
// Process-loopback activation: a capture client for the audio of one process tree (include
// mode) or of everything but one process tree (exclude mode), turned from the platform's
// asynchronous activation into one blocking call with a time limit, callable from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "core/winerr.h"
#include "os/audio/audio.h"
#include "os/com/com.h"
#include "os/kernel/kernel.h"

namespace vedur::capture::platform {

namespace audio = os::audio;
namespace com = os::com;

inline constexpr uint32_t kLoopbackInclude = 0;
inline constexpr uint32_t kLoopbackExclude = 1;

// The process id of the main web view's browser process; 0 until the web view reports it.
std::atomic<uint32_t>& webview2_browser_pid();

// A loopback client as activation hands it out: initialised for event-driven shared-mode
// loopback capture and not started, together with the format it was initialised with, which
// is the one its packets come in.
struct LoopbackClient {
  com::Ptr<audio::AudioClient> client;
  audio::WaveFormatExtensible format;
};

// A client on the default render endpoint (console role). A failed activation is reported as
// "Activate {endpoint} endpoint: {error}".
Result<com::Ptr<audio::AudioClient>> default_render_client(std::string_view endpoint);

// Blocks for at most about 10 s.
Result<LoopbackClient> activate_process_loopback(uint32_t pid, uint32_t mode);
// Everything except the web view's process tree (or, failing that, except this program's).
Result<LoopbackClient> activate_exclude_self_loopback();

// ----- the pieces, visible for tests -----------------------------------------------------------

// What the completion leaves for the activation thread: the client, or the platform's error.
using ActivationResult = std::variant<com::Ptr<audio::AudioClient>, core::WinError>;

struct ActivationResultSlot {
  std::mutex mutex;
  std::optional<ActivationResult> result;
};

// The event the activation thread waits on. Both the activation thread and the completion
// handler hold it; the handle is closed when the last of them lets go, so a completion that
// comes after the activation thread gave up still finds it open, and nothing is left behind.
struct SharedEvent {
  explicit SharedEvent(os::kernel::Handle h) : handle(h) {}
  os::kernel::UniqueHandle handle;
};

// The completion handler: agile, marshalled by the free-threaded marshaler, with a weak
// reference made on first request. Created with one reference.
class LoopbackActivationHandler final : public audio::ActivationCompletionHandler,
                                        public com::AgileObject,
                                        public com::Inspectable,
                                        public com::WeakReferenceSource {
 public:
  LoopbackActivationHandler(std::shared_ptr<ActivationResultSlot> slot,
                            std::shared_ptr<SharedEvent> completed_event);

  com::HResult query_interface(const com::Guid& iid, void** out) override;
  uint32_t add_ref() override;
  uint32_t release() override;

  com::HResult activate_completed(audio::ActivationOperation* operation) override;

  com::HResult get_iids(std::vector<com::Guid>* iids) override;
  com::HResult get_runtime_class_name(std::u16string* name) override;
  com::HResult get_trust_level(com::TrustLevel* level) override;
  com::HResult get_weak_reference(com::WeakReference** out) override;

  // Handlers alive in this process.
  static size_t live();

 private:
  ~LoopbackActivationHandler();
  com::Unknown* identity() { return static_cast<audio::ActivationCompletionHandler*>(this); }

  std::shared_ptr<ActivationResultSlot> result_slot_;
  std::shared_ptr<SharedEvent> completed_event_;
  std::atomic<uint32_t> refs_{1};
  std::mutex lazy_mutex_;
  com::Unknown* marshaler_ = nullptr;  // the free-threaded marshaler's own identity
  std::shared_ptr<com::WeakLink> weak_link_;
  com::WeakReference* weak_ref_ = nullptr;
};

// The one-result channel between the activation thread and the caller.
class ActivationSender {
 public:
  struct State;
  explicit ActivationSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  ActivationSender(ActivationSender&&) noexcept = default;
  ActivationSender& operator=(ActivationSender&&) noexcept = default;
  ~ActivationSender();
  // False when the caller has stopped waiting; the value is then dropped.
  bool send(Result<LoopbackClient> value);

 private:
  std::shared_ptr<State> state_;
};

// The body of the "wasapi-activate" thread.
void activate_audio_interface(ActivationSender sender, uint32_t pid, uint32_t mode);

}  // namespace vedur::capture::platform
