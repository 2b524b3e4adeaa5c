#pragma once
// Toasts on a Linux desktop: the session's notification server (org.freedesktop.Notifications
// over D-Bus). The server is always called by its well-known name, so a bus that starts the
// server on demand starts it for the first toast, and a server that went away and came back
// (another connection now owns the name) is used as it is. The owner of the name is followed
// from the bus's NameOwnerChanged signal.
//
// A tag maps to the server's notification id, so a toast with the same tag replaces the one
// shown (replaces_id), an update changes it in place while the server still shows it, and a
// removal closes it (CloseNotification). Every id is kept with the connection that gave it:
// a replacement, update or removal goes to that connection only, never to a later owner of the
// name (whose ids are its own). When a server's connection loses the name, its toasts are
// forgotten. A click is the server's ActionInvoked signal: it is taken only from the current
// owner of the name and only for ids that owner gave this backend (a click that overtakes the
// server's answer to Notify is held until that answer is recorded); it is then delivered as the
// simulated desktop delivers clicks (activation.h). Bodies are sent with their markup
// characters escaped, so a body always shows as the text it is.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "os/notify/toasts.h"

namespace vedur::os::notify {

class DbusNotifications final : public ToastBackend {
 public:
  // Connects to the bus at `address` (none: the session bus of DBUS_SESSION_BUS_ADDRESS) and
  // asks the server who it is (the bus starts a server it starts on demand). The error says
  // what failed (no bus, no server).
  static Result<std::shared_ptr<DbusNotifications>> connect(std::optional<std::string> address = std::nullopt);
  ~DbusNotifications() override;

  std::string name() const override { return "linux"; }
  HResult show(ShownToast toast) override;
  HResult update(const std::string& app_id, const std::string& tag, const std::string& group,
                 const std::vector<std::pair<std::string, std::string>>& values, uint32_t sequence,
                 NotificationUpdateResult* result) override;
  // The server has no per-application switch: always enabled.
  HResult setting(const std::string& app_id, NotificationSetting* out) override;
  HResult remove(const std::string& app_id, const std::string& tag, const std::string& group) override;

  // The unique name of the connection that owns the server's name now ("" while none does).
  std::string server_owner() const;
  // Clicks delivered so far (for tests).
  uint64_t clicks_delivered() const;
  // Clicks and closes the owner of the name reported so far, taken or not (for tests).
  uint64_t signals_heard() const;

  struct State;

 private:
  explicit DbusNotifications(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Markup characters of a notification body as entities ("&", "<", ">").
std::string escape_body_markup(std::string_view text);

// A backend that has nowhere to show toasts: every call fails with kNoToastBackend.
std::shared_ptr<ToastBackend> unavailable_toast_backend(std::string reason);

// Chooses where toasts go: `setting` "sim" or "linux" forces one (a forced Linux backend that
// cannot connect leaves toasts unavailable); anything else picks the notification server when
// `desktop` is true and one answers on the session bus, else the simulated action centre.
// Installs the choice and answers its description for the log.
std::string select_toast_backend(std::string_view setting, bool desktop);

}  // namespace vedur::os::notify
