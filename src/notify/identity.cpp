#include "notify/identity.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/png.h"
#include "core/text.h"
#include "core/thread.h"
#include "notify/toast_xml.h"
#include "os/fs/tree.h"
#include "os/notify/toasts.h"
#include "os/win/temp_path.h"

namespace vedur::notify {

namespace com = os::com;
namespace win = os::win;

namespace {

constexpr const char* kNotifyLog = "app_lib::notify::notifications";

std::atomic<size_t> g_live_activation_objects{0};

std::string status_text(uint32_t status) { return fmt::format("WIN32_ERROR({})", status); }

// Strict UTF-16 to UTF-8: none for an unpaired surrogate.
std::optional<std::string> utf16_to_utf8_strict(const char16_t* p) {
  std::string out;
  if (!p) return out;
  for (size_t i = 0; p[i]; ++i) {
    char32_t c = p[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      const char32_t lo = p[i + 1];
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    core::append_utf8(out, c);
  }
  return out;
}

// The parts both activation objects share: one count, the identity and the marshaler and
// weak-reference faces. `Self` is the concrete object; `Face` its second interface.
template <class Self, class Face>
class ActivationObject : public Face, public com::Inspectable, public com::WeakReferenceSource {
 public:
  explicit ActivationObject(ActivationTarget target) : target_(std::move(target)) { ++g_live_activation_objects; }

  com::HResult query_interface(const com::Guid& iid, void** out) override {
    if (!out) return com::kPointer;
    *out = nullptr;
    if (iid == com::Unknown::kIid || iid == com::Inspectable::kIid || iid == com::AgileObject::kIid) {
      *out = static_cast<com::Inspectable*>(this);
    } else if (iid == Face::kIid) {
      *out = static_cast<Face*>(this);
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
  uint32_t add_ref() override { return ++refs_; }
  uint32_t release() override {
    const uint32_t n = --refs_;
    if (n == 0) {
      if (weak_link_) weak_link_->detach();
      delete static_cast<Self*>(this);  // drops the application handle with it
    }
    return n;
  }
  com::HResult get_iids(std::vector<com::Guid>* iids) override {
    if (!iids) return com::kPointer;
    iids->clear();
    return com::kOk;
  }
  com::HResult get_runtime_class_name(std::u16string* name) override {
    if (!name) return com::kPointer;
    name->clear();
    return com::kOk;
  }
  com::HResult get_trust_level(com::TrustLevel* level) override {
    if (!level) return com::kPointer;
    *level = com::TrustLevel::Base;
    return com::kOk;
  }
  com::HResult get_weak_reference(com::WeakReference** out) override {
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

 protected:
  virtual ~ActivationObject() {
    if (weak_ref_) weak_ref_->release();
    if (marshaler_) marshaler_->release();
    --g_live_activation_objects;
  }
  com::Unknown* identity() { return static_cast<com::Inspectable*>(this); }

  ActivationTarget target_;

 private:
  std::atomic<uint32_t> refs_{1};
  std::mutex lazy_mutex_;
  com::Unknown* marshaler_ = nullptr;
  std::shared_ptr<com::WeakLink> weak_link_;
  com::WeakReference* weak_ref_ = nullptr;
};

class ToastActivator final : public ActivationObject<ToastActivator, os::notify::NotificationActivationCallback> {
 public:
  using ActivationObject::ActivationObject;

  com::HResult activate(const char16_t* app_id, const char16_t* invoked_args, const void* data,
                        uint32_t count) override {
    (void)app_id;
    (void)data;
    (void)count;
    std::string args = utf16_to_utf8_strict(invoked_args).value_or(std::string());
    LOG_INFO(kNotifyLog, "Notifications: COM activation received");
    if (target_.hooks && target_.hooks->show_main_window) target_.hooks->show_main_window(target_.app);
    if (args.size() >= 8 && std::string_view(args).substr(0, 8) == "vedur://") {
      if (target_.hooks && target_.hooks->emit_launch_url) target_.hooks->emit_launch_url(target_.app, std::move(args));
    }
    return com::kOk;
  }

 private:
  friend class ActivationObject<ToastActivator, os::notify::NotificationActivationCallback>;
  ~ToastActivator() override = default;
};

class ToastActivatorFactory final : public ActivationObject<ToastActivatorFactory, com::ClassFactoryObject> {
 public:
  using ActivationObject::ActivationObject;

  com::HResult create_instance(com::Unknown* outer, const com::Guid& iid, void** out) override {
    if (outer) return com::kClassNoAggregation;
    auto* activator = new ToastActivator(ActivationTarget{target_.app, target_.hooks});
    const com::HResult hr =
        static_cast<os::notify::NotificationActivationCallback*>(activator)->query_interface(iid, out);
    activator->release();
    return com::bad(hr) ? hr : com::kOk;
  }
  com::HResult lock_server(bool) override { return com::kOk; }

 private:
  friend class ActivationObject<ToastActivatorFactory, com::ClassFactoryObject>;
  ~ToastActivatorFactory() override = default;
};

// The notification icon: a filled disc in the program's colour with a lighter ring, on a
// transparent ground, 128 x 128.
std::string make_icon() {
  constexpr uint32_t kSize = 128;
  std::vector<uint8_t> rgba(kSize * kSize * 4, 0);
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const double dx = x + 0.5 - 64.0, dy = y + 0.5 - 64.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      uint8_t* p = &rgba[(y * kSize + x) * 4];
      if (r <= 60.0) {
        const bool ring = r >= 48.0;
        p[0] = ring ? 0x9B : 0x3A;
        p[1] = ring ? 0xC4 : 0x6E;
        p[2] = ring ? 0xF0 : 0xA5;
        p[3] = 0xFF;
      }
    }
  }
  auto png = core::encode_png(rgba, kSize, kSize);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

// The temporary folder with the icon's file name.
std::optional<std::filesystem::path> icon_path() {
  char16_t buf[1024];
  const uint32_t n = win::GetTempPathW(1024, buf);
  if (n == 0 || n >= 1024) return std::nullopt;
  return std::filesystem::path(core::utf16_to_utf8_lossy(std::u16string_view(buf, n))) / kIconFileName;
}

}  // namespace

std::u16string activator_clsid_text() { return core::utf8_to_utf16_lossy(kActivatorClsid.text()); }

const std::string& notification_icon_png() {
  static const std::string* icon = new std::string(make_icon());
  return *icon;
}

std::atomic<bool>& activator_registered() {
  static std::atomic<bool> registered{false};
  return registered;
}

size_t live_activation_objects() { return g_live_activation_objects.load(); }

com::ClassFactoryObject* new_toast_activator_factory(ActivationTarget target) {
  return new ToastActivatorFactory(std::move(target));
}

void set_registry_string(win::Hkey key, std::u16string_view name, std::u16string_view value) {
  const std::u16string n(name);
  const std::u16string v(value);
  const auto size = static_cast<uint32_t>((v.size() + 1) * sizeof(char16_t));
  const uint32_t status = win::RegSetValueExW(key, n.c_str(), 0, win::kRegSz, v.c_str(), size);
  LOG_INFO(kNotifyLog, "Notifications: set registry {} → status {}", core::utf16_to_utf8_lossy(name),
           status_text(status));
}

void register_notification_identity(std::shared_ptr<ActivatorLease> lease) {
  // 1. The icon file.
  if (auto path = icon_path()) {
    // Replaced whole, never written through what else stands at its name.
    auto written = os::fs::write_file_replacing(*path, notification_icon_png(), {.mode = 0600, .flush = false});
    if (!written) {
      LOG_WARN(kNotifyLog, "Notifications: failed to write icon to temp: {}", written.error().text);
    }
  } else {
    LOG_WARN(kNotifyLog, "Notifications: failed to write icon to temp: {}", "the temporary folder is unavailable");
  }
  // 2. The explicit identity.
  if (com::HResult hr = os::notify::SetCurrentProcessExplicitAppUserModelID(kAumid); com::bad(hr)) {
    LOG_WARN(kNotifyLog, "Notifications: SetCurrentProcessExplicitAppUserModelID failed: {}",
             com::error_info(hr).text());
  }
  // 3.-7. The registry.
  const std::u16string key_path = os::notify::app_id_key(kAumid);
  win::Hkey key{};
  uint32_t status = win::RegCreateKeyExW(win::kHkeyCurrentUser, key_path.c_str(), 0, nullptr,
                                         win::kRegOptionNonVolatile, win::kKeyWrite, nullptr, &key, nullptr);
  if (status != 0) {
    LOG_ERROR(kNotifyLog, "Notifications: RegCreateKeyExW failed: {}", status_text(status));
  } else {
    LOG_INFO(kNotifyLog, "Notifications: AUMID registry key created/opened");
    set_registry_string(key, u"DisplayName", u"Vedur");
    if (auto path = icon_path()) {
      // The icon's name itself, a link there not followed: only a regular file is an icon the
      // program wrote (at this start or an earlier one). Whatever else stands there, which the
      // write left alone (it says what), is not handed to the notifications.
      std::error_code ec;
      const auto icon = std::filesystem::symlink_status(*path, ec);
      if (!ec && std::filesystem::is_regular_file(icon)) {
        set_registry_string(key, u"IconUri", core::utf8_to_utf16_lossy(path->string()));
        LOG_INFO(kNotifyLog, "Notifications: IconUri set to {}", path->string());
      }
    }
    set_registry_string(key, u"CustomActivator", activator_clsid_text());
    char16_t exe[4096];
    const uint32_t n = win::GetModuleFileNameW(exe, 4096);
    if (n == 0 || n >= 4096) {
      LOG_WARN(kNotifyLog, "Notifications: current_exe unavailable ({}) — LocalServer32 not written",
               core::WinError::from(n == 0 ? win::GetLastError() : win::kErrorInsufficientBuffer).text());
    } else {
      const std::u16string server_path =
          u"SOFTWARE\\Classes\\CLSID\\" + activator_clsid_text() + u"\\LocalServer32";
      win::Hkey server{};
      status = win::RegCreateKeyExW(win::kHkeyCurrentUser, server_path.c_str(), 0, nullptr,
                                    win::kRegOptionNonVolatile, win::kKeyWrite, nullptr, &server, nullptr);
      if (status == 0) {
        set_registry_string(server, u"",
                            u"\"" + std::u16string(exe, n) + u"\"");
        win::RegCloseKey(server);
      } else {
        LOG_ERROR(kNotifyLog, "Notifications: LocalServer32 RegCreateKeyExW failed: {}", status_text(status));
      }
    }
    win::RegCloseKey(key);
  }
  // 8. The activator thread, whatever happened above.
  auto stop = core::make_stop_flag();
  auto thread = core::Thread::spawn(
      "", [lease = std::move(lease), stop]() mutable { register_toast_activator(std::move(lease), stop); },
      core::ThreadOptions{0, stop});
  if (thread) thread->detach();
}

std::optional<ActivationTarget> ActivatorLease::take() {
  std::lock_guard lock(mutex_);
  if (released_ || !target_) return std::nullopt;
  taken_ = true;
  return target_;
}

void ActivatorLease::park(const core::StopFlag& stop) {
  std::unique_lock lock(mutex_);
  // The process's stop flag is not a condition of this lease: looked at four times a second.
  while (!core::stop_requested(stop) && !released_) wake_.wait_for(lock, std::chrono::milliseconds(250));
}

void ActivatorLease::let_go() {
  std::lock_guard lock(mutex_);
  let_go_ = true;
  wake_.notify_all();
}

void ActivatorLease::release() {
  std::optional<ActivationTarget> dropped;
  std::unique_lock lock(mutex_);
  released_ = true;
  dropped = std::move(target_);
  target_.reset();
  wake_.notify_all();
  if (taken_) wake_.wait_for(lock, std::chrono::seconds(5), [&] { return let_go_; });
  lock.unlock();
  // `dropped` goes here, outside the lock: it may be the last hold on the application.
}

namespace {
std::mutex g_lease_mutex;
std::shared_ptr<ActivatorLease> g_lease;  // the running application's
}  // namespace

std::shared_ptr<ActivatorLease> open_toast_activator_lease(ActivationTarget target) {
  auto lease = std::make_shared<ActivatorLease>(std::move(target));
  std::lock_guard lock(g_lease_mutex);
  g_lease = lease;
  return lease;
}

void register_toast_activator(std::shared_ptr<ActivatorLease> lease, core::StopFlag stop) {
  com::HResult hr = com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded);
  if (com::bad(hr)) {
    LOG_WARN(kNotifyLog, "Notifications: CoInitializeEx failed — toasts stay on protocol activation");
    return;
  }
  auto target = lease->take();
  if (!target) return;  // the application ended first: nothing to answer for
  com::ClassFactoryObject* factory = new_toast_activator_factory(std::move(*target));
  target.reset();
  uint32_t cookie = 0;
  hr = com::co_register_class_object(kActivatorClsid, factory, com::kClsctxLocalServer, com::kRegclsMultipleUse,
                                     &cookie);
  if (com::bad(hr)) {
    LOG_WARN(kNotifyLog, "Notifications: CoRegisterClassObject failed ({}) — toasts stay on protocol activation",
             com::error_info(hr).text());
    factory->release();
    lease->let_go();
    return;
  }
  activator_registered().store(true);
  LOG_INFO(kNotifyLog, "Notifications: COM activator registered — toast clicks land in-process");
  // Parked, holding the apartment and the factory, until the process's exit tells its threads
  // to stop or the application it answers for ends (release_toast_activator).
  lease->park(stop);
  // The registration and the factory hold the application: both go with it.
  (void)com::co_revoke_class_object(cookie);
  factory->release();
  lease->let_go();
}

void release_toast_activator() {
  std::shared_ptr<ActivatorLease> lease;
  {
    std::lock_guard lock(g_lease_mutex);
    lease = std::move(g_lease);
  }
  if (lease) lease->release();
}

}  // namespace vedur::notify
