// The login manager's inhibitor locks over D-Bus (org.freedesktop.login1.Manager.Inhibit):
// a private connection to the system bus per call, closed once the descriptor is ours.

#include <dbus/dbus.h>

#include <cstdlib>
#include <string>

#include "core/log.h"
#include "core/result.h"
#include "os/power/logind.h"

namespace vedur::os::power::detail {

tl::expected<int, InhibitError> logind_inhibit(const std::string& what, const std::string& why) {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string address =
      env && *env ? env : "unix:path=/run/dbus/system_bus_socket";
  DBusError err;
  dbus_error_init(&err);
  auto failed = [&](const char* step) {
    InhibitError e{inhibit_error_code(err.name ? err.name : ""),
                   fmt::format("{}: {}", step, err.message ? err.message : "failed")};
    LOG_DEBUG("app_lib::system::power", "[Power] inhibit {}: {}", what, e.text);
    dbus_error_free(&err);
    return tl::unexpected<InhibitError>(std::move(e));
  };
  DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
  if (!conn) return failed("connect");
  dbus_connection_set_exit_on_disconnect(conn, false);
  auto close = [conn] {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
  };
  if (!dbus_bus_register(conn, &err)) {
    close();
    return failed("register");
  }
  DBusMessage* call = dbus_message_new_method_call(
      "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit");
  const char* who = "Vedur";
  const char* mode = "block";
  const char* what_c = what.c_str();
  const char* why_c = why.c_str();
  dbus_message_append_args(call, DBUS_TYPE_STRING, &what_c, DBUS_TYPE_STRING, &who,
                           DBUS_TYPE_STRING, &why_c, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, 5000, &err);
  dbus_message_unref(call);
  if (!reply) {
    close();
    return failed("Inhibit");
  }
  int fd = -1;
  const bool got = dbus_message_get_args(reply, &err, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
  dbus_message_unref(reply);
  close();
  if (!got) return failed("Inhibit reply");
  return fd;
}

}  // namespace vedur::os::power::detail
