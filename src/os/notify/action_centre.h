#pragma once
// The simulated desktop's action centre: the toasts shown, by application identity, tag and
// group; a per-application notification setting; and the user's click on a toast, which
// takes the toast away and activates its application (activation.h). Tests and the control
// socket ("toast" op) look into it and click.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "os/notify/toasts.h"

namespace vedur::os::notify {

// The action centre holds at most this many toasts of one application; showing one more takes
// that application's oldest away, as the desktop does.
inline constexpr size_t kActionCentreToastsPerApp = 20;
// The settings the desktop keeps: for at most this many applications, each identity at most
// kMaxSettingAppIdBytes long (the control socket's "toast" op sets them).
inline constexpr size_t kMaxAppSettings = 64;
inline constexpr size_t kMaxSettingAppIdBytes = 1024;

class ActionCentre final : public ToastBackend {
 public:
  static std::shared_ptr<ActionCentre> global();

  std::string name() const override { return "sim"; }
  HResult show(ShownToast toast) override;
  HResult update(const std::string& app_id, const std::string& tag, const std::string& group,
                 const std::vector<std::pair<std::string, std::string>>& values, uint32_t sequence,
                 NotificationUpdateResult* result) override;
  HResult setting(const std::string& app_id, NotificationSetting* out) override;
  HResult remove(const std::string& app_id, const std::string& tag, const std::string& group) override;

  // The toasts held now, oldest first.
  std::vector<ShownToast> toasts() const;
  std::optional<ShownToast> toast(uint64_t id) const;
  // How many toasts popped up (shown without suppression) since the start.
  uint64_t popups() const;
  // Refused (nothing changes) for an identity longer than kMaxSettingAppIdBytes, or a new one
  // when kMaxAppSettings applications have a setting already.
  Status set_setting(const std::string& app_id, NotificationSetting setting);
  // The user clicks the toast: it leaves the action centre and its application is activated.
  Status click(uint64_t id);
  // Forgets every toast and setting.
  void reset();

 private:
  mutable std::mutex mutex_;
  std::vector<ShownToast> toasts_;
  std::map<std::string, NotificationSetting> settings_;
  uint64_t next_id_ = 1;
  uint64_t popups_ = 0;
};

}  // namespace vedur::os::notify
