#include "os/notify/action_centre.h"

#include <algorithm>

#include "os/notify/activation.h"

namespace vedur::os::notify {

std::shared_ptr<ActionCentre> ActionCentre::global() {
  static auto* centre = new std::shared_ptr<ActionCentre>(std::make_shared<ActionCentre>());
  return *centre;
}

HResult ActionCentre::show(ShownToast toast) {
  std::lock_guard lock(mutex_);
  if (!toast.tag.empty()) {
    std::erase_if(toasts_, [&](const ShownToast& t) {
      return t.app_id == toast.app_id && t.tag == toast.tag && t.group == toast.group;
    });
  }
  toast.id = next_id_++;
  if (toast.popup) ++popups_;
  const std::string app_id = toast.app_id;
  toasts_.push_back(std::move(toast));
  const auto held = std::count_if(toasts_.begin(), toasts_.end(), [&](const ShownToast& t) { return t.app_id == app_id; });
  if (static_cast<size_t>(held) > kActionCentreToastsPerApp) {
    toasts_.erase(std::find_if(toasts_.begin(), toasts_.end(), [&](const ShownToast& t) { return t.app_id == app_id; }));
  }
  return com::kOk;
}

HResult ActionCentre::update(const std::string& app_id, const std::string& tag, const std::string& group,
                             const std::vector<std::pair<std::string, std::string>>& values, uint32_t sequence,
                             NotificationUpdateResult* result) {
  if (!result) return com::kPointer;
  std::lock_guard lock(mutex_);
  for (auto& t : toasts_) {
    if (t.app_id != app_id || t.tag != tag || t.group != group || tag.empty()) continue;
    // An update older than what the toast shows is not applied (a later one already arrived).
    if (sequence == 0 || t.sequence == 0 || sequence >= t.sequence) {
      for (auto& [k, v] : values) {
        auto it = std::find_if(t.values.begin(), t.values.end(), [&](auto& e) { return e.first == k; });
        if (it == t.values.end()) t.values.emplace_back(k, v);
        else it->second = v;
      }
      t.sequence = sequence;
      fill_toast_texts(t);
    }
    *result = NotificationUpdateResult::Succeeded;
    return com::kOk;
  }
  *result = NotificationUpdateResult::NotificationNotFound;
  return com::kOk;
}

HResult ActionCentre::setting(const std::string& app_id, NotificationSetting* out) {
  if (!out) return com::kPointer;
  std::lock_guard lock(mutex_);
  auto it = settings_.find(app_id);
  *out = it == settings_.end() ? NotificationSetting::Enabled : it->second;
  return com::kOk;
}

HResult ActionCentre::remove(const std::string& app_id, const std::string& tag, const std::string& group) {
  std::lock_guard lock(mutex_);
  std::erase_if(toasts_, [&](const ShownToast& t) { return t.app_id == app_id && t.tag == tag && t.group == group; });
  return com::kOk;
}

std::vector<ShownToast> ActionCentre::toasts() const {
  std::lock_guard lock(mutex_);
  return toasts_;
}

std::optional<ShownToast> ActionCentre::toast(uint64_t id) const {
  std::lock_guard lock(mutex_);
  for (auto& t : toasts_)
    if (t.id == id) return t;
  return std::nullopt;
}

uint64_t ActionCentre::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}

Status ActionCentre::set_setting(const std::string& app_id, NotificationSetting setting) {
  if (app_id.size() > kMaxSettingAppIdBytes) return Errf("\"appId\" is longer than {} bytes", kMaxSettingAppIdBytes);
  std::lock_guard lock(mutex_);
  auto it = settings_.find(app_id);
  if (it == settings_.end() && settings_.size() >= kMaxAppSettings) {
    return Errf("{} applications have a notification setting already (at most {})", settings_.size(), kMaxAppSettings);
  }
  settings_[app_id] = setting;
  return Ok();
}

Status ActionCentre::click(uint64_t id) {
  std::optional<ShownToast> clicked;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(toasts_.begin(), toasts_.end(), [&](const ShownToast& t) { return t.id == id; });
    if (it == toasts_.end()) return Errf("no toast {}", id);
    clicked = std::move(*it);
    toasts_.erase(it);
  }
  return activate_toast(*clicked);
}

void ActionCentre::reset() {
  std::lock_guard lock(mutex_);
  toasts_.clear();
  settings_.clear();
  popups_ = 0;
}

}  // namespace vedur::os::notify
