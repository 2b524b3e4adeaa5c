#include "os/shell/backend.h"

#include <cstdlib>

#include "os/shell/app.h"
#include "os/shell/headless/backend.h"

namespace vedur::os::shell {

std::string_view backend_kind_name(BackendKind kind) {
  return kind == BackendKind::Gtk ? "gtk" : "headless";
}

Result<BackendChoice> choose_backend(const ChoiceInputs& in) {
  if (in.forced == BackendKind::Headless) return BackendChoice{BackendKind::Headless, "--headless given"};
  if (in.forced == BackendKind::Gtk) {
    if (!in.gtk_built) return Err("--gtk given, but this build has no GTK backend");
    return BackendChoice{BackendKind::Gtk, "--gtk given"};
  }
  bool display = in.display && !in.display->empty();
  bool wayland = in.wayland_display && !in.wayland_display->empty();
  if (!display && !wayland) {
    return BackendChoice{BackendKind::Headless, "neither DISPLAY nor WAYLAND_DISPLAY is set"};
  }
  std::string which = display ? "DISPLAY" : "WAYLAND_DISPLAY";
  if (!in.gtk_built) {
    return BackendChoice{BackendKind::Headless, which + " is set, but this build has no GTK backend"};
  }
  return BackendChoice{BackendKind::Gtk, which + " is set"};
}

std::string_view window_shell_hint() {
  return "If this mentions the display, the window needs a desktop session: start Vedur in one, or with "
         "--headless to run it without a window.";
}

ChoiceInputs choice_inputs_from_environment(const BackendOptions& options) {
  ChoiceInputs in;
  in.forced = options.forced_backend;
  in.gtk_built = options.gtk_built;
  if (const char* d = std::getenv("DISPLAY")) in.display = d;
  if (const char* w = std::getenv("WAYLAND_DISPLAY")) in.wayland_display = w;
  return in;
}

namespace {
WindowBackendMakers& makers_slot() {
  static WindowBackendMakers makers;
  return makers;
}
}  // namespace

void set_window_backend_makers(WindowBackendMakers makers) { makers_slot() = std::move(makers); }

const WindowBackendMakers& window_backend_makers() { return makers_slot(); }

Result<std::unique_ptr<Backend>> make_backend(BackendKind kind, const BackendOptions& options) {
  if (kind == BackendKind::Gtk) {
    if (!options.gtk_built) return Err("this build has no GTK backend");
    const auto& makers = window_backend_makers();
    if (!makers.backend) return Err("this program was linked without the GTK backend");
    return makers.backend(options);
  }
  return std::unique_ptr<Backend>(std::make_unique<headless::HeadlessBackend>(options));
}

Result<std::unique_ptr<Backend>> make_backend(const BackendOptions& options) {
  auto choice = choose_backend(choice_inputs_from_environment(options));
  if (!choice) return tl::unexpected(choice.error());
  return make_backend(choice->kind, options);
}

}  // namespace vedur::os::shell
