#pragma once
// The page's toast commands.

#include "command/call.h"
#include "command/reply.h"
#include "core/result.h"

namespace vedur::notify {

// show_notification: posts a toast with the eight arguments as given; answers null at once.
Result<command::Reply> show_notification_command(command::Call& call);
// clear_notification: removes the toast posted with the tag; answers null at once.
Result<command::Reply> clear_notification_command(command::Call& call);

}  // namespace vedur::notify
