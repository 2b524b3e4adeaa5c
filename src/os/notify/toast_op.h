#pragma once
// The control socket's look into the simulated action centre:
//   {"op":"toast","action":"list"}            -> {"toasts":[{id, appId, tag, group, title, body,
//                                                  launch, activationType, image, popup,
//                                                  sequence}...], "popups": n, "backend": name}
//   {"op":"toast","action":"click","toast":n} -> null once the click was delivered
//   {"op":"toast","action":"setting","appId":"...","value":n} -> null (the desktop's switch)
// Clicks may block (a second launch of the program), so the caller runs this off its own
// request loop.

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vedur::os::notify {

Result<nlohmann::json> run_toast_op(const nlohmann::json& msg);

}  // namespace vedur::os::notify
