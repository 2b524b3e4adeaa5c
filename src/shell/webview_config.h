#pragma once
// The main web view's configuration, once after start: the browser process id for the audio
// capture's echo exclusion, microphone and camera for the program's own page, links that want a
// new window sent to the system's browser (never a second view), the engine's own accelerator
// keys and inspector off, and the disk cache cleared once after a version change.

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "os/shell/web_view.h"

namespace vedur::shell {

// Hands a web address to the system's default handler; `done` receives the outcome (on any
// thread).
using ExternalOpener = std::function<void(std::string uri, std::function<void(Status)> done)>;

// The system opener of the shell (the desktop's default handler).
ExternalOpener system_opener();

// "scheme://host[:port]" of an absolute URL, scheme and host lower-cased; empty when the text
// has no scheme or no host.
std::string origin_of(std::string_view url);

// Microphone and camera are allowed without a prompt to the top-level page of the program's
// own origin; every other request is left to the engine.
os::shell::PermissionDecision grant_media_permission(const os::shell::PermissionRequest& request,
                                                     std::string_view own_origin);

// A new-window request is always taken (no view opens); an exact "https://" or "http://" address
// goes to `opener`, anything else is dropped. A failing open is logged.
void route_new_window_request(const os::shell::NewWindowRequest& request, const ExternalOpener& opener);

// Configures the view: each step's failure is logged and skips only that step. The program's
// own origin is the origin of the page the view shows now (the program's page, which the main
// view is started on).
void configure_webview(os::shell::WebView& view, bool clear_disk_cache, ExternalOpener opener);

}  // namespace vedur::shell
