#pragma once
// A notification-area host on the session bus, written from the StatusNotifierItem and dbusmenu
// protocols: it owns org.kde.StatusNotifierWatcher, records the items that register, reads an
// item's properties, its icon (the PNG the icon theme path and icon name point at, or the
// IconPixmap property) and its dbusmenu layout, and plays the user (menu clicks, secondary
// activation). It keeps its own bus connection and runs its own GLib loop on a thread, so it
// can sit in the process of the item it watches.
//
// Its calls block the caller until the item answers: a caller whose thread also runs the
// item's loop must keep that loop turning meanwhile (see SniHost::call_pumped in the tests).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace peers {

struct SniImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
};

struct SniItemProps {
  std::string id;
  std::string title;
  std::string status;
  std::string category;
  std::string icon_name;
  std::string icon_theme_path;
  std::string menu_path;
};

struct SniMenuEntry {
  int32_t id = 0;
  std::string type;   // "" (a standard item) or "separator"
  std::string label;  // as shown: dbusmenu's mnemonic underscores resolved
  bool visible = true;
  bool enabled = true;
};

class SniHost {
 public:
  struct Options {
    // Whether the watcher reports a registered host (IsStatusNotifierHostRegistered).
    bool host_registered = true;
    // How many item registrations the watcher refuses (with a D-Bus error) before it takes one.
    int refused_registrations = 0;
  };

  // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS) and owns the watcher's name.
  // Errors name what failed.
  static std::unique_ptr<SniHost> start(Options options, std::string* error);
  ~SniHost();
  SniHost(const SniHost&) = delete;
  SniHost& operator=(const SniHost&) = delete;

  // Waits until an item has registered (true) or the time is up.
  bool wait_for_item(std::chrono::milliseconds timeout);
  // The registered items as "busname/objectpath".
  std::vector<std::string> items() const;

  // The first registered item's properties, icon, menu; nullopt (and `error`) on failure.
  std::optional<SniItemProps> read_item(std::string* error);
  std::optional<SniImage> read_icon(std::string* error);
  std::optional<std::vector<SniMenuEntry>> read_menu(std::string* error);
  // Sends dbusmenu "clicked" for the entry `menu_id`.
  bool click(int32_t menu_id, std::string* error);
  // Calls the item's SecondaryActivate(0, 0).
  bool secondary_activate(std::string* error);

 private:
  struct Impl;
  explicit SniHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decodes a PNG file to RGBA; nullopt (and `error`) when it cannot be read or decoded.
std::optional<SniImage> read_png_rgba(const std::string& path, std::string* error);

}  // namespace peers
