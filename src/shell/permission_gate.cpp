#include "shell/permission_gate.h"

#include "os/shell/scheme.h"

namespace vedur::shell {

using os::shell::CallerPage;
using os::shell::CallVerdict;

namespace {

CallVerdict refused(std::string_view key) {
  CallVerdict v;
  v.refusal = context::acl_refusal(key);
  return v;
}

}  // namespace

PermissionGate::PermissionGate(const context::PermissionAuthority& authority, context::LocalPages pages)
    : authority_(&authority), pages_(std::move(pages)) {}

CallVerdict PermissionGate::check(std::string_view key, const CallerPage& page) const {
  context::CallOrigin origin = context::call_origin_of(page.url, pages_);
  std::optional<std::vector<context::CommandGrant>> grants;
  bool declared = false;
  {
    std::lock_guard lock(mutex_);
    grants = authority_->authorize(key, page.window, page.webview, origin);
    declared = authority_->app_permissions_declared();
  }
  bool own_command = !key.starts_with("plugin:");
  if (own_command && !origin.remote && !declared) {
    CallVerdict v;
    v.admitted = true;
    return v;
  }
  if (!grants) return refused(key);
  CallVerdict v;
  v.admitted = true;
  v.grants = grants->size();
  for (const auto& g : *grants) {
    if (g.scope_id) v.scope_ids.push_back(*g.scope_id);
  }
  return v;
}

CallVerdict PermissionGate::check_channel_fetch(const CallerPage& page) const {
  if (!is_local(page.url)) return refused(os::shell::kChannelFetchCommand);
  CallVerdict v;
  v.admitted = true;
  return v;
}

bool PermissionGate::hears_all_events(const CallerPage& page) const {
  context::CallOrigin origin = context::call_origin_of(page.url, pages_);
  if (origin.remote) return false;
  std::lock_guard lock(mutex_);
  return authority_->fitting_grants("plugin:event|listen", page.window, page.webview, origin) > 0;
}

bool PermissionGate::is_local(std::string_view url) const { return context::is_local_page(url, pages_); }

context::LocalPages local_pages_of(const os::shell::AppCore& app) {
  context::LocalPages pages;
  pages.asset_scheme = os::shell::kAppScheme;
  std::string_view origin = os::shell::kAppOrigin;
  pages.asset_host = std::string(origin.substr(origin.find("://") + 3));
  pages.frontend_url = std::string(os::shell::kAppOrigin) + "/";
  for (const auto& registration : app.schemes) pages.custom_protocols.push_back(registration.scheme);
  return pages;
}

std::unique_ptr<os::shell::CallGate> make_permission_gate(const os::shell::AppCore& app) {
  return std::make_unique<PermissionGate>(app.context->authority, local_pages_of(app));
}

}  // namespace vedur::shell
