#include "os/shell/headless/memory_tray.h"

#include <algorithm>

#include "core/utf8.h"
#include "os/sim/fault_plan.h"

namespace vedur::os::shell::headless {

class MemoryTray final : public Tray {
 public:
  MemoryTray(MemoryTrayHost& host, const TraySpec& spec, TrayHandlers handlers)
      : host_(host), handlers_(std::move(handlers)) {
    shown_.id = spec.id;
    shown_.title = spec.title;
    shown_.icon = spec.icon;
    shown_.menu = spec.menu;
    shown_.secondary_activate_item = spec.secondary_activate_item;
  }
  ~MemoryTray() override { host_.unregister(this); }

  const std::string& id() const override { return shown_.id; }

  Status set_item_label(std::string_view item_id, std::string_view label) override {
    std::lock_guard lock(host_.mutex_);
    TrayMenuEntry* entry = item(item_id);
    if (!entry) return Errf("tray menu has no item \"{}\"", item_id);
    if (!core::valid_utf8(label)) return Err("tray menu label is not valid UTF-8");
    entry->label = std::string(label);
    return Ok();
  }

  std::optional<std::string> item_label(std::string_view item_id) const override {
    std::lock_guard lock(host_.mutex_);
    const TrayMenuEntry* entry = const_cast<MemoryTray*>(this)->item(item_id);
    if (!entry) return std::nullopt;
    return entry->label;
  }

  Status set_icon(const std::optional<TrayImage>& icon) override {
    if (icon && !icon->well_formed()) return Err("tray icon image is malformed");
    std::lock_guard lock(host_.mutex_);
    shown_.icon = icon;
    return Ok();
  }

 private:
  friend class MemoryTrayHost;
  TrayMenuEntry* item(std::string_view item_id) {
    auto it = std::find_if(shown_.menu.begin(), shown_.menu.end(), [&](const TrayMenuEntry& e) {
      return e.kind == TrayMenuEntry::Kind::Item && e.id == item_id;
    });
    return it == shown_.menu.end() ? nullptr : &*it;
  }

  MemoryTrayHost& host_;
  TrayHandlers handlers_;
  PublishedTray shown_;  // guarded by host_.mutex_
};

MemoryTrayHost& MemoryTrayHost::global() {
  static MemoryTrayHost host;
  return host;
}

void MemoryTrayHost::set_present(bool present) {
  std::lock_guard lock(mutex_);
  present_ = present;
}

bool MemoryTrayHost::present() const {
  std::lock_guard lock(mutex_);
  return present_;
}

std::vector<PublishedTray> MemoryTrayHost::published() const {
  std::lock_guard lock(mutex_);
  std::vector<PublishedTray> out;
  for (const MemoryTray* tray : trays_) out.push_back(tray->shown_);
  return out;
}

std::optional<PublishedTray> MemoryTrayHost::find(std::string_view tray_id) const {
  std::lock_guard lock(mutex_);
  const MemoryTray* tray = lookup(tray_id);
  if (!tray) return std::nullopt;
  return tray->shown_;
}

MemoryTray* MemoryTrayHost::lookup(std::string_view tray_id) const {
  auto it = std::find_if(trays_.begin(), trays_.end(),
                         [&](const MemoryTray* t) { return t->shown_.id == tray_id; });
  return it == trays_.end() ? nullptr : *it;
}

bool MemoryTrayHost::select(std::string_view tray_id, std::string_view item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    MemoryTray* tray = lookup(tray_id);
    if (!tray || !tray->item(item_id)) return false;
    handler = tray->handlers_.on_menu;
  }
  // Called unlocked: a handler may relabel or drop the tray.
  if (handler) handler(std::string(item_id));
  return true;
}

bool MemoryTrayHost::icon_event(std::string_view tray_id, const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    MemoryTray* tray = lookup(tray_id);
    if (!tray) return false;
    handler = tray->handlers_.on_icon;
  }
  if (handler) handler(event);
  return true;
}

bool MemoryTrayHost::secondary_activate(std::string_view tray_id) {
  std::string item;
  {
    std::lock_guard lock(mutex_);
    MemoryTray* tray = lookup(tray_id);
    if (!tray || tray->shown_.secondary_activate_item.empty()) return false;
    item = tray->shown_.secondary_activate_item;
  }
  return select(tray_id, item);
}

TrayFactory MemoryTrayHost::factory() {
  return [this](const TraySpec& spec, TrayHandlers handlers) {
    return create(spec, std::move(handlers));
  };
}

Result<std::unique_ptr<Tray>> MemoryTrayHost::create(const TraySpec& spec, TrayHandlers handlers) {
  if (auto ok = validate_tray_spec(spec); !ok) return tl::unexpected(ok.error());
  if (auto fault = sim::FaultPlan::global().check("RegisterStatusNotifierItem");
      fault && fault->kind == sim::FaultKind::Fail) {
    return Errf("RegisterStatusNotifierItem: {}",
                fault->message.empty() ? "refused by the host" : fault->message);
  }
  std::lock_guard lock(mutex_);
  if (!present_) return Err("no StatusNotifier host on the session bus");
  if (lookup(spec.id)) return Errf("a tray icon \"{}\" is already registered", spec.id);
  auto tray = std::make_unique<MemoryTray>(*this, spec, std::move(handlers));
  trays_.push_back(tray.get());
  return std::unique_ptr<Tray>(std::move(tray));
}

void MemoryTrayHost::unregister(MemoryTray* tray) {
  std::lock_guard lock(mutex_);
  std::erase(trays_, tray);
}

}  // namespace vedur::os::shell::headless
