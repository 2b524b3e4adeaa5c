#pragma once
// The program's notification identity and in-process toast activation: at start-up the
// identity (AUMID) is claimed and described under HKEY_CURRENT_USER, the notification icon is
// written to the temporary folder, and the toast activator's class object is registered. A
// click then arrives in ToastActivator::Activate on a worker thread of the component runtime:
// it shows the main window and hands a "vedur://" launch argument to the page as a deep link.
//
// The two things a click does to the application come in as functions (ActivationHooks), so
// this module needs nothing of the shell; the shell fills them with show_main_window and
// emit_launch_url.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/thread.h"
#include "os/com/com.h"
#include "os/notify/activation.h"
#include "os/shell/app.h"
#include "os/win/registry.h"

namespace vedur::notify {

// The application user model identifier: the process's explicit one, the registry key's
// name, the notifier's and the history's id.
inline constexpr std::u16string_view kAumid = u"app.vedur.desktop";
inline constexpr std::string_view kAumidUtf8 = "app.vedur.desktop";

// The toast activator's class id and its braced registry form.
inline constexpr os::com::Guid kActivatorClsid{
    0x3C9E5A41, 0x7B2D, 0x4E18, {0xA6, 0x5F, 0x91, 0x0D, 0x2C, 0x84, 0xE7, 0x3B}};
std::u16string activator_clsid_text();

// The icon's file name in the temporary folder.
inline constexpr std::string_view kIconFileName = "vedur_notification_icon.png";
// The icon itself: a 128 x 128 RGBA PNG.
const std::string& notification_icon_png();

// Set once the activator's class object is registered; toasts then use in-process activation.
std::atomic<bool>& activator_registered();

struct ActivationHooks {
  std::function<void(const os::shell::AppHandle&)> show_main_window;
  std::function<void(const os::shell::AppHandle&, std::string url)> emit_launch_url;
};

// What each activation object holds: its own clone of the application handle, and the hooks.
struct ActivationTarget {
  os::shell::AppHandle app;
  std::shared_ptr<const ActivationHooks> hooks;
};

// The application an activator answers for, from the application's start until it ends. The
// threads that register the activator hold the lease rather than the application: an
// application that ends before they are done is let go of at once, and its activator then
// does not register.
class ActivatorLease {
 public:
  explicit ActivatorLease(ActivationTarget target) : target_(std::move(target)) {}
  ActivatorLease(const ActivatorLease&) = delete;
  ActivatorLease& operator=(const ActivatorLease&) = delete;

  // The target, for the activator about to register; none once the application has ended.
  // Whoever took it calls let_go() when it no longer holds it.
  std::optional<ActivationTarget> take();
  // Waits until `stop` is requested or the application ends.
  void park(const core::StopFlag& stop);
  void let_go();
  // The application ended: drops the target, and waits (a bounded time) for an activator that
  // took it to let go.
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<ActivationTarget> target_;
  bool taken_ = false;
  bool released_ = false;
  bool let_go_ = false;
};

// Opens the lease of the application that starts now (from its setup, before anything can end
// it); release_toast_activator() ends it.
std::shared_ptr<ActivatorLease> open_toast_activator_lease(ActivationTarget target);

// The body of the start-up thread: icon file, explicit AUMID, registry values, then the
// activator thread. Every failure is logged and the next step runs.
void register_notification_identity(std::shared_ptr<ActivatorLease> lease);

// Writes one REG_SZ value (an empty name: the key's default value) and logs the status.
void set_registry_string(os::win::Hkey key, std::u16string_view name, std::u16string_view value);

// The body of the activator thread: enters the multithreaded apartment, registers the class
// object and parks until the process's threads are told to stop or the application ends.
void register_toast_activator(std::shared_ptr<ActivatorLease> lease, core::StopFlag stop = nullptr);
// Ends the lease of the application (the last one opened), when the application ends: its
// activator's registration, which holds the application, is revoked, and one that has not
// registered yet never does.
void release_toast_activator();

// The class object (its count starts at 1; the caller holds that reference).
os::com::ClassFactoryObject* new_toast_activator_factory(ActivationTarget target);
// Activation objects (factories and activators) alive now.
size_t live_activation_objects();

}  // namespace vedur::notify
