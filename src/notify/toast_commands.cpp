#include "notify/toast_commands.h"

#include "notify/toast.h"

namespace vedur::notify {

Result<command::Reply> show_notification_command(command::Call& call) {
  post_toast(call.text("title"), call.text("body"), call.opt_text("context"), call.opt_text("iconData"),
             call.opt_text("iconKey"), call.opt_text("tag"), call.boolean("suppressPopup"), call.u32("count"));
  return command::Reply::null();
}

Result<command::Reply> clear_notification_command(command::Call& call) {
  clear_toast(call.text("tag"));
  return command::Reply::null();
}

}  // namespace vedur::notify
