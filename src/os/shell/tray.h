#pragma once
// The tray icon of the shell: an icon in the desktop's notification area with an id, a tooltip
// title, an image and a menu of labelled items. Backends implement it; the headless one keeps
// everything in memory behind a simulated notification-area host, the GTK one publishes a
// StatusNotifierItem with a dbusmenu menu on the session bus.
//
// Every call and every handler runs on the event-loop thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vedur::os::shell {

// RGBA pixels, 4 bytes a pixel, rows top to bottom.
struct TrayImage {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;

  // True when the pixel buffer holds exactly width × height pixels and neither side is 0.
  bool well_formed() const {
    return width != 0 && height != 0 &&
           rgba.size() == static_cast<std::size_t>(width) * height * 4;
  }
};

// One entry of the tray menu: a selectable item with an id and a label, or a separator.
struct TrayMenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;     // Item only; reported back when the item is selected
  std::string label;  // Item only; shown verbatim (no mnemonics)

  static TrayMenuEntry item(std::string id, std::string label) {
    return {Kind::Item, std::move(id), std::move(label)};
  }
  static TrayMenuEntry separator() { return {Kind::Separator, {}, {}}; }
};

struct TraySpec {
  std::string id;     // the icon's identity towards the desktop
  std::string title;  // tooltip / title text
  std::vector<TrayMenuEntry> menu;
  // The icon's image; none: the desktop shows its default.
  std::optional<TrayImage> icon;
  // A private folder the backend may write the icon image into (the GTK backend publishes the
  // image as a PNG file there, named after the id). Required when `icon` is set there.
  std::filesystem::path image_dir;
  // The item that the host's secondary activation of the icon (a middle click on most panels)
  // selects: it is reported through `on_menu` like a selection of that item. Empty: none.
  std::string secondary_activate_item;
  // Whether a primary (left) click opens the menu. Backends whose desktop protocol leaves this
  // to the host ignore it.
  bool menu_on_left_click = false;
};

enum class TrayButton { Left, Right, Middle };
enum class TrayButtonState { Down, Up };

// What happened to the icon itself (not to its menu). Backends report what their desktop
// protocol carries: the GTK one (StatusNotifierItem) carries none of these.
struct TrayIconEvent {
  enum class Kind {
    Click,               // one button went down or up over the icon
    DoubleClick,         // a double click with `button`
    Enter,               // the pointer entered the icon
    Move,                // the pointer moved over the icon
    Leave,               // the pointer left the icon
  };
  Kind kind = Kind::Click;
  TrayButton button = TrayButton::Left;             // Click and DoubleClick
  TrayButtonState state = TrayButtonState::Up;      // Click only
};

struct TrayHandlers {
  // A menu item was selected; the argument is its id.
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent& event)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // Replaces the label of the item `item_id`. Fails when there is no such item or the label
  // cannot be published.
  virtual Status set_item_label(std::string_view item_id, std::string_view label) = 0;
  // The item's current label; none when there is no such item.
  virtual std::optional<std::string> item_label(std::string_view item_id) const = 0;
  // Replaces the image (none: the desktop's default).
  virtual Status set_icon(const std::optional<TrayImage>& icon) = 0;
};

// Builds a tray icon on one backend. Fails when the spec is malformed (an empty id, an item
// without an id, two items with one id, a secondary-activation item that is not in the menu,
// a malformed image) or when the desktop has no
// notification-area host to show it ("no StatusNotifier host on the session bus" and the like).
using TrayFactory =
    std::function<Result<std::unique_ptr<Tray>>(const TraySpec& spec, TrayHandlers handlers)>;

// Checks what every backend refuses alike; the error text names the fault.
Status validate_tray_spec(const TraySpec& spec);

}  // namespace vedur::os::shell
