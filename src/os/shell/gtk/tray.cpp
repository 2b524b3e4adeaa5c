#include "os/shell/gtk/tray.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/log.h"
#include "core/png.h"
#include "core/utf8.h"
#include "os/fs/tree.h"

namespace vedur::os::shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTrayLog = "app_lib::os::shell::tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kBusTimeoutMs = 2000;

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A notification-area host is there when the watcher's name has an owner and the watcher says
// a host registered with it.
Status check_host(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  if (!owned) return Errf("NameHasOwner: {}", take_message(error));
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (!has_owner) return Err("no StatusNotifier host on the session bus");
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  if (!reply) return Errf("StatusNotifierWatcher: {}", take_message(error));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!registered) return Err("no StatusNotifier host on the session bus");
  return Ok();
}

// The icon's file name stem: the id with everything but letters, digits, '-' and '_' replaced.
std::string file_stem(const std::string& id) {
  std::string stem = id;
  for (char& c : stem) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return stem;
}

// No stand-in status icon when the host goes away: the icon is a StatusNotifierItem or nothing.
void disable_status_icon_fallback() {
  static const bool done = [] {
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    klass->fallback = nullptr;
    klass->unfallback = nullptr;
    g_type_class_unref(klass);
    return true;
  }();
  (void)done;
}

class GtkTray;

struct ItemSlot {
  GtkTray* tray;
  std::string id;
  GtkWidget* widget;
  std::string label;  // as given
};

// Menu labels travel to the host with '_' marking an access key; a label is shown verbatim when
// every underscore is doubled (and GTK reads it the same way).
std::string escaped_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

GtkWidget* new_menu_item(std::string_view label) {
  GtkWidget* widget = gtk_menu_item_new_with_mnemonic(escaped_label(label).c_str());
  gtk_widget_show(widget);
  return widget;
}

class GtkTray final : public Tray {
 public:
  // Takes over the reference to `bus`.
  GtkTray(GDBusConnection* bus, std::string id, fs::path image_dir, TrayHandlers handlers)
      : bus_(bus), id_(std::move(id)), stem_(file_stem(id_)), image_dir_(std::move(image_dir)),
        handlers_(std::move(handlers)) {}

  ~GtkTray() override {
    for (auto& slot : items_) g_signal_handlers_disconnect_by_data(slot->widget, slot.get());
    if (check_source_ != 0) g_source_remove(check_source_);
    drop_indicator();
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    if (!icon_file_.empty()) {
      std::error_code ignored;
      fs::remove(icon_file_, ignored);
    }
    g_object_unref(bus_);
  }

  Status build(const TraySpec& spec) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const TrayMenuEntry& entry : spec.menu) {
      if (entry.kind == TrayMenuEntry::Kind::Separator) {
        GtkWidget* separator = gtk_separator_menu_item_new();
        gtk_widget_show(separator);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
        continue;
      }
      GtkWidget* widget = new_menu_item(entry.label);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      auto slot = std::make_unique<ItemSlot>(ItemSlot{this, entry.id, widget, entry.label});
      g_signal_connect(widget, "activate", G_CALLBACK(&GtkTray::on_activate), slot.get());
      if (entry.id == spec.secondary_activate_item) secondary_ = widget;
      items_.push_back(std::move(slot));
    }

    if (spec.icon) {
      // An image that cannot be written leaves the desktop's default picture, not the tray away.
      auto written = write_icon(*spec.icon);
      if (written) {
        icon_name_ = *written;
      } else {
        LOG_WARN(kTrayLog, "tray icon image not written, the desktop shows its default: {}", written.error());
      }
    }
    title_ = spec.title;
    if (auto made = make_indicator(); !made) return made;
    schedule_check();
    return Ok();
  }

  const std::string& id() const override { return id_; }

  Status set_item_label(std::string_view item_id, std::string_view label) override {
    ItemSlot* slot = find(item_id);
    if (!slot) return Errf("tray menu has no item \"{}\"", item_id);
    if (!core::valid_utf8(label)) {
      return Err("tray menu label is not valid UTF-8");
    }
    slot->label = std::string(label);
    gtk_menu_item_set_label(GTK_MENU_ITEM(slot->widget), escaped_label(label).c_str());
    return Ok();
  }

  std::optional<std::string> item_label(std::string_view item_id) const override {
    const ItemSlot* slot = const_cast<GtkTray*>(this)->find(item_id);
    if (!slot) return std::nullopt;
    return slot->label;
  }

  Status set_icon(const std::optional<TrayImage>& icon) override {
    if (!icon) {
      icon_name_.clear();
      app_indicator_set_icon_full(indicator_, "", "");
      drop_icon_file();
      return Ok();
    }
    if (!icon->well_formed()) return Err("tray icon image is malformed");
    const fs::path previous = icon_file_;
    auto name = write_icon(*icon);
    if (!name) return tl::unexpected(name.error());
    icon_name_ = *name;
    app_indicator_set_icon_theme_path(indicator_, image_dir_.c_str());
    app_indicator_set_icon_full(indicator_, name->c_str(), "");
    if (!previous.empty() && previous != icon_file_) {
      std::error_code ignored;
      fs::remove(previous, ignored);
    }
    return Ok();
  }

 private:
  // The indicator as the icon stands now: its image, title, menu and secondary activation.
  Status make_indicator() {
    disable_status_icon_fallback();
    indicator_ = app_indicator_new(id_.c_str(), icon_name_.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return Err("app_indicator_new failed");
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(&GtkTray::on_connection_changed), this);
    if (!icon_name_.empty()) app_indicator_set_icon_theme_path(indicator_, image_dir_.c_str());
    app_indicator_set_title(indicator_, title_.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    if (secondary_) app_indicator_set_secondary_activate_target(indicator_, secondary_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return Ok();
  }

  void drop_indicator() {
    if (!indicator_) return;
    g_signal_handlers_disconnect_by_data(indicator_, this);
    // An indicator that lost its offer keeps a reference of its own for the answer that never
    // comes: it is disposed here, so that its objects leave the bus before another takes its path.
    g_object_run_dispose(G_OBJECT(indicator_));
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

  // The indicator library can lose its first registration: when it hears of the host before its
  // own connection to the bus is ready (a busy desktop at log-in), it never asks the host to take
  // the icon, and waits for a host that is already there. So until the host has taken the icon,
  // the tray looks again after a while (3 s, then twice as long each time, at most 24 s) and,
  // while a host is there, builds the indicator anew.
  void schedule_check() {
    if (check_source_ != 0 || connected_) return;
    check_source_ = g_timeout_add(check_delay_ms_, &GtkTray::on_check, this);
    check_delay_ms_ = std::min(check_delay_ms_ * 2, kMaxCheckDelayMs);
  }

  static gboolean on_check(gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    self->check_source_ = 0;
    if (self->connected_) return G_SOURCE_REMOVE;
    if (check_host(self->bus_)) {
      self->drop_indicator();
      if (!self->make_indicator()) return G_SOURCE_REMOVE;
    }
    self->schedule_check();
    return G_SOURCE_REMOVE;
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    self->connected_ = connected;
    if (connected) {
      self->check_delay_ms_ = kFirstCheckDelayMs;
    } else {
      // The host left or refused the icon: the library registers again when a host appears;
      // should that be lost too, the check builds it anew.
      self->schedule_check();
    }
  }

  ItemSlot* find(std::string_view item_id) {
    for (auto& slot : items_) {
      if (slot->id == item_id) return slot.get();
    }
    return nullptr;
  }

  // Writes the image as "<stem>-<n>.png" (a fresh name for each image, so hosts that cache by
  // name see the change) and answers the icon name "<stem>-<n>".
  Result<std::string> write_icon(const TrayImage& image) {
    if (image_dir_.empty()) return Err("tray icon image needs a folder to be written into");
    std::error_code ec;
    fs::create_directories(image_dir_, ec);
    if (ec) return Errf("create {}: {}", image_dir_.string(), ec.message());
    auto png = core::encode_png(image.rgba, image.width, image.height);
    if (!png) return tl::unexpected(png.error());
    const std::string name = stem_ + "-" + std::to_string(++icon_serial_);
    const fs::path file = image_dir_ / (name + ".png");
    // A fresh name, yet what stands there (left by another run) is never written through.
    auto written = os::fs::write_file_replacing(
        file, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), {.mode = 0600, .flush = false});
    if (!written) return Err(written.error().text);
    icon_file_ = file;
    return name;
  }

  void drop_icon_file() {
    if (icon_file_.empty()) return;
    std::error_code ignored;
    fs::remove(icon_file_, ignored);
    icon_file_.clear();
  }

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* slot = static_cast<ItemSlot*>(data);
    // Copies: the handler may drop the tray and with it the slot.
    const std::string id = slot->id;
    const auto handler = slot->tray->handlers_.on_menu;
    if (handler) handler(id);
  }

  // The session bus, held while the icon lives: the indicator publishes on this same shared
  // connection instead of a second one set up while the first is being torn down.
  GDBusConnection* bus_;
  std::string id_;
  std::string stem_;
  fs::path image_dir_;
  TrayHandlers handlers_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::string icon_name_;  // "" without an image
  std::string title_;
  GtkWidget* secondary_ = nullptr;
  static constexpr guint kFirstCheckDelayMs = 3000;
  static constexpr guint kMaxCheckDelayMs = 24000;
  bool connected_ = false;
  guint check_source_ = 0;
  guint check_delay_ms_ = kFirstCheckDelayMs;
  std::vector<std::unique_ptr<ItemSlot>> items_;
  fs::path icon_file_;
  unsigned icon_serial_ = 0;
};

}  // namespace

Result<std::unique_ptr<Tray>> make_tray(const TraySpec& spec, TrayHandlers handlers) {
  if (auto ok = validate_tray_spec(spec); !ok) return tl::unexpected(ok.error());
  if (spec.icon && spec.image_dir.empty()) return Err("tray icon image needs a folder to be written into");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return Errf("no session bus: {}", take_message(error));
  if (auto ok = check_host(bus); !ok) {
    g_object_unref(bus);
    return tl::unexpected(ok.error());
  }
  auto tray = std::make_unique<GtkTray>(bus, spec.id, spec.image_dir, std::move(handlers));
  if (auto ok = tray->build(spec); !ok) return tl::unexpected(ok.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace vedur::os::shell::gtk
