#pragma once
// The permission tables in the call path: every page call is decided by the context's authority
// before it reaches a module, a plugin or the program's own handler.
//
// A key that begins with "plugin:" runs only with a fitting grant. The program's own commands
// run for a local page while the program declares no permissions for them; from any other page
// they are refused too. A refused call fails with "Command {key} not allowed by ACL". The fetch
// of a channel's waiting message is answered only to a local page (of the web view that holds
// the channel). A control connection hears every event when it could listen to every event.

#include <memory>
#include <mutex>

#include "context/permissions.h"
#include "os/shell/app.h"
#include "os/shell/call_gate.h"

namespace vedur::shell {

class PermissionGate final : public os::shell::CallGate {
 public:
  // `authority` must outlive the gate (the application's context holds both).
  PermissionGate(const context::PermissionAuthority& authority, context::LocalPages pages);

  os::shell::CallVerdict check(std::string_view key, const os::shell::CallerPage& page) const override;
  os::shell::CallVerdict check_channel_fetch(const os::shell::CallerPage& page) const override;
  bool hears_all_events(const os::shell::CallerPage& page) const override;
  bool is_local(std::string_view url) const override;

 private:
  const context::PermissionAuthority* authority_;
  context::LocalPages pages_;
  // The authority's lock: held for a check and the reading of the declared-permissions flag.
  mutable std::mutex mutex_;
};

// What makes a page local in this application: the app scheme's origin, which is also the
// front end's URL, and the custom schemes registered with the shell.
context::LocalPages local_pages_of(const os::shell::AppCore& app);

// The gate over the application's own authority.
std::unique_ptr<os::shell::CallGate> make_permission_gate(const os::shell::AppCore& app);

}  // namespace vedur::shell
