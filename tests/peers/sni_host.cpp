#include "sni_host.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <png.h>

namespace peers {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

void set_error(std::string* out, std::string text) {
  if (out) *out = std::move(text);
}

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// dbusmenu labels mark an access key with '_' and write a literal '_' as "__".
std::string shown_label(const char* raw) {
  std::string out;
  for (const char* p = raw; *p; ++p) {
    if (*p == '_') {
      if (p[1] == '_') {
        out += '_';
        ++p;
      }
      continue;
    }
    out += *p;
  }
  return out;
}

struct RegisteredItem {
  std::string bus;
  std::string path;
};

}  // namespace

struct SniHost::Impl {
  Options options;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint owner_id = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;  // the name was acquired, or the start failed
  std::string start_error;
  std::vector<RegisteredItem> items;
  int refused = 0;  // registrations refused so far

  static void on_method(GDBusConnection* connection, const gchar* sender, const gchar*,
                        const gchar*, const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      {
        std::lock_guard lock(self->mutex);
        if (self->refused < self->options.refused_registrations) {
          ++self->refused;
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                     "the host takes no item yet");
          return;
        }
      }
      // The service is either a bus name (the item at the standard path) or an object path on
      // the sender's connection.
      RegisteredItem item;
      if (service[0] == '/') {
        item = {sender, service};
      } else {
        item = {service, "/StatusNotifierItem"};
      }
      const std::string full = item.bus + item.path;
      {
        std::lock_guard lock(self->mutex);
        self->items.push_back(std::move(item));
      }
      self->changed.notify_all();
      g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName,
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", full.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
      return g_variant_new_boolean(self->options.host_registered);
    }
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& item : self->items) {
      g_variant_builder_add(&builder, "s", (item.bus + item.path).c_str());
    }
    return g_variant_builder_end(&builder);
  }

  static void on_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->mutex);
      self->ready = true;
    }
    self->changed.notify_all();
  }

  static void on_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->mutex);
      if (!self->ready) self->start_error = "the watcher's name is taken";
      self->ready = true;
    }
    self->changed.notify_all();
  }

  void fail_start(std::string text) {
    {
      std::lock_guard lock(mutex);
      start_error = std::move(text);
      ready = true;
    }
    changed.notify_all();
  }

  void run() {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
      fail_start("session bus address: " + take_message(error));
    } else {
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
      if (!bus) {
        fail_start("session bus: " + take_message(error));
      } else {
        node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get_property,
                                                    nullptr, {}};
        object_id = g_dbus_connection_register_object(bus, kWatcherPath, node->interfaces[0],
                                                      &vtable, this, nullptr, &error);
        if (!object_id) {
          fail_start("register watcher object: " + take_message(error));
        } else {
          owner_id = g_bus_own_name_on_connection(bus, kWatcherName,
                                                  G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                  &Impl::on_acquired, &Impl::on_lost, this, nullptr);
        }
      }
    }
    g_main_loop_run(loop);
    if (owner_id) g_bus_unown_name(owner_id);
    if (object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (bus) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      bus = nullptr;
    }
    if (node) g_dbus_node_info_unref(node);
    // Let the connection's last callbacks run before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  std::optional<RegisteredItem> first_item(std::string* error) const {
    std::lock_guard lock(mutex);
    if (items.empty()) {
      set_error(error, "no item registered");
      return std::nullopt;
    }
    return items.front();
  }

  GVariant* call(const RegisteredItem& item, const std::string& path, const char* interface,
                 const char* method, GVariant* parameters, const GVariantType* reply_type,
                 std::string* error) {
    GError* gerror = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, item.bus.c_str(), path.c_str(), interface,
                                                  method, parameters, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                  &gerror);
    if (!reply) set_error(error, std::string(method) + ": " + take_message(gerror));
    return reply;
  }

  GVariant* item_properties(std::string* error) {
    auto item = first_item(error);
    if (!item) return nullptr;
    GVariant* reply = call(*item, item->path, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", kItemInterface), G_VARIANT_TYPE("(a{sv})"), error);
    if (!reply) return nullptr;
    GVariant* dict = g_variant_get_child_value(reply, 0);
    g_variant_unref(reply);
    return dict;
  }
};

namespace {

std::string string_of(GVariant* dict, const char* key) {
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (!value) return {};
  std::string out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  return out;
}

// The largest image of an IconPixmap value a(iiay): ARGB32 in network byte order.
std::optional<SniImage> pixmap_of(GVariant* dict) {
  GVariant* pixmaps = g_variant_lookup_value(dict, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  if (!pixmaps) return std::nullopt;
  std::optional<SniImage> best;
  const gsize count = g_variant_n_children(pixmaps);
  for (gsize i = 0; i < count; ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    if (w > 0 && h > 0 && n == gsize(w) * gsize(h) * 4 && (!best || gsize(w) * h > gsize(best->width) * best->height)) {
      SniImage image{uint32_t(w), uint32_t(h), std::vector<uint8_t>(n)};
      for (gsize p = 0; p < n; p += 4) {
        image.rgba[p + 0] = data[p + 1];
        image.rgba[p + 1] = data[p + 2];
        image.rgba[p + 2] = data[p + 3];
        image.rgba[p + 3] = data[p + 0];
      }
      best = std::move(image);
    }
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  return best;
}

void collect_menu(GVariant* layout, std::vector<SniMenuEntry>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  if (id != 0) {  // the root holds the entries
    SniMenuEntry entry;
    entry.id = id;
    entry.type = string_of(props, "type");
    const std::string raw = string_of(props, "label");
    entry.label = shown_label(raw.c_str());
    if (GVariant* v = g_variant_lookup_value(props, "visible", G_VARIANT_TYPE_BOOLEAN)) {
      entry.visible = g_variant_get_boolean(v);
      g_variant_unref(v);
    }
    if (GVariant* v = g_variant_lookup_value(props, "enabled", G_VARIANT_TYPE_BOOLEAN)) {
      entry.enabled = g_variant_get_boolean(v);
      g_variant_unref(v);
    }
    out.push_back(std::move(entry));
  }
  const gsize count = g_variant_n_children(children);
  for (gsize i = 0; i < count; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    collect_menu(child, out);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

SniHost::SniHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<SniHost> SniHost::start(Options options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  std::unique_ptr<SniHost> host(new SniHost(std::move(impl)));
  std::unique_lock lock(raw->mutex);
  // As long as the tests wait for anything that must happen (tests/support/wait.h): a loaded
  // machine is slow, never wrong.
  if (!raw->changed.wait_for(lock, std::chrono::seconds(120), [&] { return raw->ready; })) {
    lock.unlock();
    set_error(error, "the watcher's name was not acquired in time");
    return nullptr;
  }
  if (!raw->start_error.empty()) {
    set_error(error, raw->start_error);
    return nullptr;
  }
  return host;
}

SniHost::~SniHost() {
  if (!impl_) return;
  g_main_loop_quit(impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool SniHost::wait_for_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return !impl_->items.empty(); });
}

std::vector<std::string> SniHost::items() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& item : impl_->items) out.push_back(item.bus + item.path);
  return out;
}

std::optional<SniItemProps> SniHost::read_item(std::string* error) {
  GVariant* dict = impl_->item_properties(error);
  if (!dict) return std::nullopt;
  SniItemProps props;
  props.id = string_of(dict, "Id");
  props.title = string_of(dict, "Title");
  props.status = string_of(dict, "Status");
  props.category = string_of(dict, "Category");
  props.icon_name = string_of(dict, "IconName");
  props.icon_theme_path = string_of(dict, "IconThemePath");
  props.menu_path = string_of(dict, "Menu");
  g_variant_unref(dict);
  return props;
}

std::optional<SniImage> SniHost::read_icon(std::string* error) {
  GVariant* dict = impl_->item_properties(error);
  if (!dict) return std::nullopt;
  std::optional<SniImage> pixmap = pixmap_of(dict);
  const std::string name = string_of(dict, "IconName");
  const std::string theme = string_of(dict, "IconThemePath");
  g_variant_unref(dict);
  if (!name.empty()) {
    // A name is looked up as a PNG in the item's own theme folder (absolute names as they are).
    const std::string path = name[0] == '/' ? name : theme + "/" + name + ".png";
    return read_png_rgba(path, error);
  }
  if (pixmap) return pixmap;
  set_error(error, "the item names no icon and has no pixmap");
  return std::nullopt;
}

std::optional<std::vector<SniMenuEntry>> SniHost::read_menu(std::string* error) {
  auto props = read_item(error);
  if (!props) return std::nullopt;
  if (props->menu_path.empty()) {
    set_error(error, "the item has no menu");
    return std::nullopt;
  }
  auto item = impl_->first_item(error);
  if (!item) return std::nullopt;
  const char* no_names[] = {nullptr};
  GVariant* reply = impl_->call(*item, props->menu_path, kMenuInterface, "GetLayout",
                                g_variant_new("(ii^as)", 0, -1, no_names),
                                G_VARIANT_TYPE("(u(ia{sv}av))"), error);
  if (!reply) return std::nullopt;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  std::vector<SniMenuEntry> entries;
  collect_menu(layout, entries);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

bool SniHost::click(int32_t menu_id, std::string* error) {
  auto props = read_item(error);
  if (!props) return false;
  auto item = impl_->first_item(error);
  if (!item) return false;
  GVariant* reply = impl_->call(
      *item, props->menu_path, kMenuInterface, "Event",
      g_variant_new("(isvu)", menu_id, "clicked", g_variant_new_int32(0), guint32(0)), nullptr,
      error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

bool SniHost::secondary_activate(std::string* error) {
  auto item = impl_->first_item(error);
  if (!item) return false;
  GVariant* reply = impl_->call(*item, item->path, kItemInterface, "SecondaryActivate",
                                g_variant_new("(ii)", 0, 0), nullptr, error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

std::optional<SniImage> read_png_rgba(const std::string& path, std::string* error) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    set_error(error, "read " + path + ": " + image.message);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  SniImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    set_error(error, "decode " + path + ": " + image.message);
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace peers
