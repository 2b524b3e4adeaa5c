#pragma once
// The GTK backend's tray: a StatusNotifierItem with a dbusmenu menu on the session bus
// (libayatana-appindicator3). The icon image is published as a PNG file in the spec's
// `image_dir`, named after the id, and handed to the host through the icon theme path.
//
// Call on the GTK main thread once GTK is initialised; the handlers run there too.

#include <memory>

#include "core/result.h"
#include "os/shell/tray.h"

namespace vedur::os::shell::gtk {

// Fails, without building anything, when the spec is malformed, when there is no session bus,
// or when no StatusNotifier host is registered on it ("no StatusNotifier host on the session
// bus"); also when the icon image cannot be written.
Result<std::unique_ptr<Tray>> make_tray(const TraySpec& spec, TrayHandlers handlers);

}  // namespace vedur::os::shell::gtk
