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
#include <cstdint>
#include <functional>
#include <memory>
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

// The body of the start-up thread: icon file, explicit AUMID, registry values, then the
// activator thread. Every failure is logged and the next step runs.
void register_notification_identity(ActivationTarget target);

// Writes one REG_SZ value (an empty name: the key's default value) and logs the status.
void set_registry_string(os::win::Hkey key, std::u16string_view name, std::u16string_view value);

// The body of the activator thread: enters the multithreaded apartment, registers the class
// object and parks for the rest of the process (until the process's threads are told to stop).
void register_toast_activator(ActivationTarget target, core::StopFlag stop = nullptr);
// Ends the activator's registration, which holds the application, when the application ends;
// waits a bounded time for the activator thread to let go of it.
void release_toast_activator();

// The class object (its count starts at 1; the caller holds that reference).
os::com::ClassFactoryObject* new_toast_activator_factory(ActivationTarget target);
// Activation objects (factories and activators) alive now.
size_t live_activation_objects();

}  // namespace vedur::notify
