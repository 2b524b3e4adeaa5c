#pragma once
// The headless tray: icons kept in memory and registered with a simulated notification-area
// host. The host can be absent (no tray can then be built), can refuse a registration through
// the fault plan (call "RegisterStatusNotifierItem"), shows what every registered icon
// publishes, and plays the user: selecting a menu item or clicking the icon calls the icon's
// handlers on the calling thread (callers use the event-loop thread).

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/shell/tray.h"

namespace vedur::os::shell::headless {

class MemoryTray;

// What one registered icon shows.
struct PublishedTray {
  std::string id;
  std::string title;
  std::optional<TrayImage> icon;
  std::vector<TrayMenuEntry> menu;
  std::string secondary_activate_item;
};

class MemoryTrayHost {
 public:
  // The host the headless backend builds its trays with.
  static MemoryTrayHost& global();

  // Whether a host runs (initially true). Trays built while absent fail; icons already
  // registered stay.
  void set_present(bool present);
  bool present() const;

  std::vector<PublishedTray> published() const;
  std::optional<PublishedTray> find(std::string_view tray_id) const;

  // Plays the user. False when no icon with `tray_id` is registered, or (select) when it has no
  // item `item_id`.
  bool select(std::string_view tray_id, std::string_view item_id);
  bool icon_event(std::string_view tray_id, const TrayIconEvent& event);
  // The host's secondary activation: selects the icon's secondary-activation item. False when
  // no icon with `tray_id` is registered or it names no such item.
  bool secondary_activate(std::string_view tray_id);

  // Builds trays registered with this host.
  TrayFactory factory();
  Result<std::unique_ptr<Tray>> create(const TraySpec& spec, TrayHandlers handlers);

 private:
  friend class MemoryTray;
  MemoryTray* lookup(std::string_view tray_id) const;  // under mutex_
  void unregister(MemoryTray* tray);

  mutable std::mutex mutex_;
  bool present_ = true;
  std::vector<MemoryTray*> trays_;
};

}  // namespace vedur::os::shell::headless
