#pragma once
// A click on a toast, carried back to its application the way the desktop does it:
//  - a "foreground" (or "background") toast: the class id named by the value CustomActivator of
//    HKEY_CURRENT_USER\SOFTWARE\Classes\AppUserModelId\{app id} is looked up among the
//    registered class objects (CoRegisterClassObject, local server); an object is made with it
//    and asked for its activation callback, which is called on a worker thread of the runtime
//    with the toast's launch argument;
//  - a "protocol" toast: its launch argument is opened by the URL's handler, a program of its
//    own (here: this program's executable started with the URL, which a running instance
//    takes over as a second launch).

#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"
#include "os/com/com.h"
#include "os/notify/toasts.h"

namespace vedur::os::notify {

// The activation interface an application's toast activator offers.
struct NotificationActivationCallback : com::Unknown {
  static constexpr com::Guid kIid{0x6a0b1c21, 0x5e3d, 0x4c71, {0x9a, 0x10, 0x2f, 0x44, 0x81, 0x0c, 0x31, 0x21}};
  // `invoked_args` is NUL-terminated UTF-16 (may be null); `data` points to `count` user inputs.
  virtual com::HResult activate(const char16_t* app_id, const char16_t* invoked_args, const void* data,
                                uint32_t count) = 0;

 protected:
  ~NotificationActivationCallback() = default;
};

// The registry key of an application identity, under HKEY_CURRENT_USER.
std::u16string app_id_key(std::u16string_view app_id);

// Parses a class id in its braced registry form ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
// hexadecimal digits in either case).
Result<com::Guid> parse_guid(std::u16string_view text);

// Activates the application of a toast that was clicked; returns once the activation was
// delivered (the callback returned, or the handler program ended). The error says what failed.
Status activate_toast(const ShownToast& toast);

// Opens a URL with its handler; the default starts this program's own executable with it and
// waits for that process to end.
using ProtocolLauncher = std::function<Status(const std::string& url)>;
void set_protocol_launcher(ProtocolLauncher launcher);

}  // namespace vedur::os::notify
