#include "shell/webview_config.h"

#include "capture/platform/wasapi_activate.h"
#include "core/log.h"
#include "core/text.h"
#include "os/shell/plugins/opener.h"

namespace vedur::shell {

namespace {

constexpr const char* kWebViewLog = "app_lib::shell::webview2";

}  // namespace

ExternalOpener system_opener() {
  return [](std::string uri, std::function<void(Status)> done) {
    os::shell::plugins::system_open(std::move(uri), std::move(done));
  };
}

std::string origin_of(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view rest = url.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials are not part of an origin.
  const size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host_port.empty() || host_port.front() == ':') return {};
  return core::ascii_lower(url.substr(0, colon)) + "://" + core::ascii_lower(host_port);
}

os::shell::PermissionDecision grant_media_permission(const os::shell::PermissionRequest& request,
                                                     std::string_view own_origin) {
  using os::shell::PermissionDecision;
  using os::shell::PermissionKind;
  if (request.kind != PermissionKind::Microphone && request.kind != PermissionKind::Camera) {
    return PermissionDecision::Default;
  }
  if (!request.top_level || own_origin.empty() || origin_of(request.origin) != own_origin) {
    return PermissionDecision::Default;
  }
  return PermissionDecision::Allow;
}

void route_new_window_request(const os::shell::NewWindowRequest& request, const ExternalOpener& opener) {
  const std::string& uri = request.uri;
  if (!uri.starts_with("https://") && !uri.starts_with("http://")) return;
  opener(uri, [uri](Status opened) {
    if (!opened) LOG_WARN(kWebViewLog, "Failed to open external link {}: {}", uri, opened.error());
  });
}

void configure_webview(os::shell::WebView& view, bool clear_disk_cache, ExternalOpener opener) {
  if (auto pid = view.browser_process_id(); pid && *pid != 0) {
    capture::platform::webview2_browser_pid().store(*pid);
    LOG_INFO(kWebViewLog, "WebView2 browser PID = {} (used for screen-share audio exclusion)", *pid);
  } else {
    LOG_WARN(kWebViewLog, "Failed to read WebView2 BrowserProcessId — screen-share audio may echo");
  }

  const std::string own_origin = origin_of(view.url());
  if (auto s = view.set_permission_handler([own_origin](const os::shell::PermissionRequest& r) {
        return grant_media_permission(r, own_origin);
      });
      !s) {
    LOG_WARN(kWebViewLog, "WebView2: PermissionRequested handler registration failed: {}", s.error());
  }

  if (auto s = view.set_browser_accelerator_keys(false); s) {
    LOG_INFO(kWebViewLog, "WebView2: browser accelerator keys disabled");
  } else {
    LOG_WARN(kWebViewLog, "WebView2: disabling browser accelerator keys failed: {}", s.error());
  }
  if (auto s = view.set_inspector_enabled(false); !s) {
    LOG_WARN(kWebViewLog, "WebView2: disabling the inspector failed: {}", s.error());
  }

  if (auto s = view.set_new_window_handler([opener = std::move(opener)](const os::shell::NewWindowRequest& r) {
        route_new_window_request(r, opener);
      });
      !s) {
    LOG_WARN(kWebViewLog,
             "WebView2: NewWindowRequested handler registration failed: {} — embed links won't open "
             "externally",
             s.error());
  }

  if (clear_disk_cache) {
    if (auto s = view.clear_disk_cache(); !s) {
      LOG_WARN(kWebViewLog,
               "WebView2: disk cache clear failed: {} — stale bundles may be served after an update",
               s.error());
    }
  }
}

}  // namespace vedur::shell
