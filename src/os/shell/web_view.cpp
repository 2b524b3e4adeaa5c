#include "os/shell/web_view.h"


#include "os/sim/fault_plan.h"

namespace vedur::os::shell {

std::string_view web_view_fault_name(WebViewStep step) {
  switch (step) {
    case WebViewStep::BrowserProcessId: return "WebView::BrowserProcessId";
    case WebViewStep::PermissionHandler: return "WebView::PermissionHandler";
    case WebViewStep::AcceleratorKeys: return "WebView::AcceleratorKeys";
    case WebViewStep::NewWindowHandler: return "WebView::NewWindowHandler";
    case WebViewStep::ClearDiskCache: return "WebView::ClearDiskCache";
    case WebViewStep::Inspector: return "WebView::Inspector";
    case WebViewStep::Zoom: return "WebView::Zoom";
    case WebViewStep::UserAgent: return "WebView::UserAgent";
    case WebViewStep::WithWebView: return "WebView::WithWebView";
  }
  return "WebView::?";
}

Status web_view_step_fault(WebViewStep step, bool* empty) {
  if (empty) *empty = false;
  auto planned = sim::planned(web_view_fault_name(step));
  if (planned.fail) return Err(planned.error().text());
  if (planned.empty && empty) *empty = true;
  return Ok();
}

}  // namespace vedur::os::shell
